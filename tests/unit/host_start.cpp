// Every test runs in a process whose host has started, as the programs' do.
#include "host/modules.h"

namespace {

const bool kHostStarted = (qv::start_host(), true);

}  // namespace
