# Writes OUTPUT, a C++ file holding the bytes of INPUT as
# qv_default_icon_data and its length as qv_default_icon_size.
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT} "// Made from ${INPUT} at build time.\n#include <cstddef>\n"
     "extern \"C\" const unsigned char qv_default_icon_data[] = {\n${_bytes}\n};\n"
     "extern \"C\" const std::size_t qv_default_icon_size = ${_size};\n")
