// Reading a script's request object into Modbus bytes. Fields are read
// leniently (absent: the default; present: converted, Null counting as 0)
// and range-checked; `context` ("modbus.rtu_request") starts every message.
#pragma once

#include <cstdint>
#include <string_view>

#include "lang/result.h"
#include "lang/value.h"
#include "libs/modbus/modbus_frames.h"

namespace qv {

// An integer field in lo..=hi: "{context}: invalid `{field}` value `{n}`".
Result<std::int64_t> modbus_int_field(const ObjectMap& request, std::string_view field, std::int64_t fallback,
                                      std::int64_t lo, std::int64_t hi, std::string_view context);

// The PDU of a request: its `pdu` bytes as given, or built from
// `function_code` (or `function`) and the fields that code uses.
Result<ModbusBytes> modbus_build_pdu(const ObjectMap& request, std::string_view context);

}  // namespace qv
