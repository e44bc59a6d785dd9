// Modbus RTU and TCP frames as bytes: the CRC-16, the request PDUs of the
// standard function codes, the two framings, and the parsing of frames into
// their fields. No I/O; 16-bit fields are high byte first except the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

using ModbusBytes = std::vector<std::uint8_t>;

// Limits of one request.
inline constexpr std::uint16_t kModbusMaxReadBits = 2000;       // codes 1, 2
inline constexpr std::uint16_t kModbusMaxReadRegisters = 125;   // codes 3, 4
inline constexpr std::size_t kModbusMaxWriteCoils = 1968;       // code 15
inline constexpr std::size_t kModbusMaxWriteRegisters = 123;    // code 16

// CRC-16 of Modbus RTU (reflected polynomial 0xA001, start 0xFFFF).
std::uint16_t modbus_crc16(std::span<const std::uint8_t> bytes) noexcept;

// The code of a function name ("read_holding_registers" is 3).
std::optional<std::uint8_t> modbus_function_code(std::string_view name) noexcept;

// Request PDUs.
// Codes 1 to 4: starting address and count of coils or registers.
ModbusBytes modbus_pdu_read(std::uint8_t code, std::uint16_t address, std::uint16_t quantity);
// Code 5 (value 0xFF00 on, 0 off) and code 6 (the register value).
ModbusBytes modbus_pdu_write_single(std::uint8_t code, std::uint16_t address, std::uint16_t value);
// Code 15: coil i is bit (i mod 8) of byte (i div 8), lowest bit first.
ModbusBytes modbus_pdu_write_coils(std::uint16_t address, const std::vector<bool>& coils);
// Code 16.
ModbusBytes modbus_pdu_write_registers(std::uint16_t address, std::span<const std::uint16_t> registers);
// Any other code: the code followed by the data as given.
ModbusBytes modbus_pdu_raw(std::uint8_t code, std::span<const std::uint8_t> data);

// Unit id, PDU, CRC (low byte first).
ModbusBytes modbus_rtu_frame(std::uint8_t unit_id, std::span<const std::uint8_t> pdu);
// MBAP header (transaction, protocol, length = PDU + 1, unit id), PDU. The
// PDU must be shorter than 65535 bytes.
ModbusBytes modbus_tcp_frame(std::uint16_t transaction_id, std::uint16_t protocol_id, std::uint8_t unit_id,
                             std::span<const std::uint8_t> pdu);

// The fields of a PDU, as far as its length holds them.
struct ModbusPdu {
    std::uint8_t function_code = 0;
    bool exception = false;                     // high bit of the function code
    std::optional<std::uint8_t> exception_code; // exceptions with a second byte
    ModbusBytes data;                           // everything after the function code
    // Codes 5, 6, 15, 16 (for 15 and 16 the value is the quantity written).
    std::optional<std::uint16_t> address;
    std::optional<std::uint16_t> value;
    // Responses of codes 1 to 4 whose byte count the PDU holds.
    std::optional<std::uint8_t> byte_count;
    std::optional<std::vector<bool>> coils;               // codes 1, 2: 8 per byte
    std::optional<std::vector<std::uint16_t>> registers;  // codes 3, 4
};

struct ModbusRtuFrame {
    std::uint8_t unit_id = 0;
    std::uint16_t crc = 0;           // as received
    std::uint16_t crc_expected = 0;  // of the bytes before it
    bool valid_crc = false;
    ModbusPdu pdu;
};

struct ModbusTcpFrame {
    std::uint16_t transaction_id = 0;
    std::uint16_t protocol_id = 0;
    std::uint16_t length = 0;
    bool valid_length = false;  // exactly length + 6 bytes
    std::uint8_t unit_id = 0;
    ModbusPdu pdu;
};

// Errors are message texts; a wrong CRC or surplus bytes are not errors.
Result<ModbusPdu> modbus_parse_pdu(std::span<const std::uint8_t> pdu);
Result<ModbusRtuFrame> modbus_parse_rtu(std::span<const std::uint8_t> frame);
Result<ModbusTcpFrame> modbus_parse_tcp(std::span<const std::uint8_t> frame);

}  // namespace qv
