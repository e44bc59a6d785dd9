// Texts of one ASCII byte, made once per thread: a character read out of a
// text (char_at) shares one of them instead of making a text of its own.
#pragma once

#include "lang/value.h"

namespace qv {

// The text of the byte `c` (below 0x80), shared by every caller on this
// thread; texts never change, and values never cross threads.
Text single_byte_text(unsigned char c);

}  // namespace qv
