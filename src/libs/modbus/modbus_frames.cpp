/*
 * Builds and reads Modbus byte sequences in two layers. The PDU builders lay out a function code
 * with its fields, and the framing functions wrap a PDU with a unit id and either a CRC or a TCP
 * header. Parsing goes the other way: each frame parser checks sizes, cuts out the PDU and hands
 * it to modbus_parse_pdu. The builders check no limits, so callers must bound counts first.
 */
#include "libs/modbus/modbus_frames.h"

#include <array>
#include <string>

namespace qv {
namespace {

struct NamedFunction {
    std::string_view name;
    std::uint8_t code;
};

constexpr std::array<NamedFunction, 8> kFunctions = {{
    {"read_coils", 1},
    {"read_discrete_inputs", 2},
    {"read_holding_registers", 3},
    {"read_input_registers", 4},
    {"write_single_coil", 5},
    {"write_single_register", 6},
    {"write_multiple_coils", 15},
    {"write_multiple_registers", 16},
}};

void put16(ModbusBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Reads the high byte first, so 01 02 gives 258. Both at and at + 1 must lie inside `bytes`;
// nothing checks it here.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Request PDUs are short; most fit the first allocation.
ModbusBytes pdu_start(std::uint8_t code) {
    ModbusBytes pdu;
    pdu.reserve(8);
    pdu.push_back(code);
    return pdu;
}

}  // namespace

std::uint16_t modbus_crc16(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        // A 1 shifted out folds in the polynomial. After byte 0x01 the register is 0xFFFE; the
        // first shift gives 0x7FFF, the second 0x3FFF ^ 0xA001 = 0x9FFE.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::optional<std::uint8_t> modbus_function_code(std::string_view name) noexcept {
    for (const NamedFunction& f : kFunctions)
        if (f.name == name) return f.code;
    return std::nullopt;
}

ModbusBytes modbus_pdu_read(std::uint8_t code, std::uint16_t address, std::uint16_t quantity) {
    ModbusBytes pdu = pdu_start(code);
    put16(pdu, address);
    put16(pdu, quantity);
    return pdu;
}

ModbusBytes modbus_pdu_write_single(std::uint8_t code, std::uint16_t address, std::uint16_t value) {
    ModbusBytes pdu = pdu_start(code);
    put16(pdu, address);
    put16(pdu, value);
    return pdu;
}

ModbusBytes modbus_pdu_write_coils(std::uint16_t address, const std::vector<bool>& coils) {
    ModbusBytes pdu = pdu_start(15);
    put16(pdu, address);
    put16(pdu, static_cast<std::uint16_t>(coils.size()));
    // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2, and coil 9 is bit 1 of the second.
    // The count must fit one byte, so 2040 coils at most.
    const std::size_t byte_count = (coils.size() + 7) / 8;
    pdu.push_back(static_cast<std::uint8_t>(byte_count));
    const std::size_t first = pdu.size();
    pdu.resize(first + byte_count, 0);
    for (std::size_t i = 0; i < coils.size(); ++i)
        if (coils[i]) pdu[first + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return pdu;
}

ModbusBytes modbus_pdu_write_registers(std::uint16_t address, std::span<const std::uint16_t> registers) {
    ModbusBytes pdu = pdu_start(16);
    put16(pdu, address);
    put16(pdu, static_cast<std::uint16_t>(registers.size()));
    // One byte holds this count, so at most 127 registers fit; the limit of 123 gives 246.
    pdu.push_back(static_cast<std::uint8_t>(registers.size() * 2));
    for (std::uint16_t r : registers) put16(pdu, r);
    return pdu;
}

ModbusBytes modbus_pdu_raw(std::uint8_t code, std::span<const std::uint8_t> data) {
    ModbusBytes pdu = pdu_start(code);
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

ModbusBytes modbus_rtu_frame(std::uint8_t unit_id, std::span<const std::uint8_t> pdu) {
    ModbusBytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(unit_id);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // Taken before the CRC bytes are appended, so it covers the unit id and the PDU. A CRC of
    // 0xCDC5 then goes out as C5 CD.
    const std::uint16_t crc = modbus_crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

ModbusBytes modbus_tcp_frame(std::uint16_t transaction_id, std::uint16_t protocol_id, std::uint8_t unit_id,
                             std::span<const std::uint8_t> pdu) {
    ModbusBytes frame;
    frame.reserve(pdu.size() + 7);
    put16(frame, transaction_id);
    put16(frame, protocol_id);
    // Counts the unit id and the PDU but not the six bytes before the unit id: a 5-byte PDU gives
    // 6 in a 12-byte frame.
    put16(frame, static_cast<std::uint16_t>(pdu.size() + 1));
    frame.push_back(unit_id);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

Result<ModbusPdu> modbus_parse_pdu(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("modbus parse: PDU cannot be empty");
    ModbusPdu pdu;
    pdu.function_code = bytes[0];
    // The flag bit stays in function_code, so an exception reply to code 3 shows 0x83. Such a PDU
    // returns before the switch.
    pdu.exception = (bytes[0] & 0x80) != 0;
    pdu.data.assign(bytes.begin() + 1, bytes.end());
    if (pdu.exception) {
        if (bytes.size() > 1) pdu.exception_code = bytes[1];
        return pdu;
    }
    switch (pdu.function_code) {
        case 5:
        case 6:
        case 15:
        case 16:
            // Address and value take bytes 1 to 4; a shorter PDU leaves both unset and still
            // succeeds.
            if (bytes.size() >= 5) {
                pdu.address = get16(bytes, 1);
                pdu.value = get16(bytes, 3);
            }
            break;
        case 1:
        case 2:
        case 3:
        case 4: {
            if (bytes.size() < 2) break;
            const std::uint8_t count = bytes[1];
            // Keeps the loops below inside the span: all announced bytes must be present before
            // any is decoded.
            if (bytes.size() < static_cast<std::size_t>(count) + 2) break;
            pdu.byte_count = count;
            if (pdu.function_code <= 2) {
                // A response gives no coil count, so padding bits become coils too: one byte 0x05
                // yields eight, with 0 and 2 set.
                std::vector<bool> coils(static_cast<std::size_t>(count) * 8);
                for (std::size_t i = 0; i < coils.size(); ++i) coils[i] = (bytes[2 + i / 8] >> (i % 8)) & 1;
                pdu.coils = std::move(coils);
            } else {
                // 04 00 0A 01 02 after the code gives registers 10 and 258. An odd count rounds
                // down, leaving the last byte in `data` alone.
                std::vector<std::uint16_t> registers(count / 2);
                for (std::size_t i = 0; i < registers.size(); ++i) registers[i] = get16(bytes, 2 + 2 * i);
                pdu.registers = std::move(registers);
            }
            break;
        }
        default: break;
    }
    return pdu;
}

Result<ModbusRtuFrame> modbus_parse_rtu(std::span<const std::uint8_t> frame) {
    if (frame.size() < 5) return fail("modbus.parse_rtu: RTU frame must contain at least 5 bytes");
    ModbusRtuFrame out;
    const std::size_t body = frame.size() - 2;
    out.unit_id = frame[0];
    out.crc = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
    out.crc_expected = modbus_crc16(frame.first(body));
    out.valid_crc = out.crc == out.crc_expected;
    auto pdu = modbus_parse_pdu(frame.subspan(1, body - 1));
    if (!pdu) return fail(std::move(pdu).error());
    out.pdu = std::move(*pdu);
    return out;
}

Result<ModbusTcpFrame> modbus_parse_tcp(std::span<const std::uint8_t> frame) {
    if (frame.size() < 8) return fail("modbus.parse_tcp: TCP frame must contain at least 8 bytes");
    ModbusTcpFrame out;
    out.transaction_id = get16(frame, 0);
    out.protocol_id = get16(frame, 2);
    out.length = get16(frame, 4);
    // Must come before the subspan below, where a zero length would make announced - 7 wrap
    // around.
    if (out.length == 0) return fail("modbus.parse_tcp: MBAP length must be greater than 0");
    const std::size_t announced = static_cast<std::size_t>(out.length) + 6;
    if (frame.size() < announced)
        return fail("modbus.parse_tcp: frame length " + std::to_string(frame.size()) + " is smaller than MBAP length " +
                    std::to_string(announced));
    out.valid_length = frame.size() == announced;
    out.unit_id = frame[6];
    // Bytes past the announced end stay out of the PDU. A length of 1 covers the unit id alone, so
    // the PDU is empty and parsing fails.
    auto pdu = modbus_parse_pdu(frame.subspan(7, announced - 7));
    if (!pdu) return fail(std::move(pdu).error());
    out.pdu = std::move(*pdu);
    return out;
}

}  // namespace qv
