// Modbus frames: requests built from script objects, frames parsed into
// objects, and the messages of malformed requests and frames.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "libs/modbus/modbus_frames.h"
#include "libs/modbus/modbus_module.h"
#include "value_test_support.h"

namespace qv {
namespace {

using test_values::A;
using test_values::I;
using test_values::S;

Value O(std::initializer_list<std::pair<std::string_view, Value>> fields) {
    ObjectMap map;
    for (const auto& [key, value] : fields) map.set(key, value);
    return value_object_from_map(std::move(map));
}

std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Value byte_array(std::string_view text) {
    std::vector<Value> items;
    for (std::uint8_t b : hex(text)) items.push_back(I(b));
    return A(std::move(items));
}

std::string hex_of(const Value& bytes) { return value_to_string(bytes); }

std::string plain_hex(std::string_view spaced) {
    std::string out;
    for (char c : spaced)
        if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Value call(std::string_view method, std::vector<Value> args) {
    auto result = modbus_call(method, args);
    EXPECT_TRUE(result.ok()) << method << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : Value::null();
}

std::string call_error(std::string_view method, std::vector<Value> args) {
    auto result = modbus_call(method, args);
    EXPECT_FALSE(result.ok()) << method << " gave " << (result.ok() ? value_to_string(*result) : "");
    return result.ok() ? std::string() : result.error();
}

TEST(ModbusCrc, StandardCheckValueAndEmptyInput) {
    const std::string check = "123456789";
    EXPECT_EQ(modbus_crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x4B37);
    EXPECT_EQ(modbus_crc16({}), 0xFFFF);
    EXPECT_EQ(value_to_string(call("crc16", {S("123456789")})), "19255");
}

// Requests of each named function, from published request examples (unit 17)
// and the examples of the module's own documentation.
TEST(ModbusRequests, RtuFramesOfTheNamedFunctions) {
    struct Case {
        Value request;
        std::string_view frame;
    };
    const Case cases[] = {
        {O({{"unit_id", I(1)}, {"function_code", S("read_holding_registers")}, {"address", I(0)}, {"quantity", I(10)}}),
         "01 03 0000 000A C5CD"},
        {O({{"function_code", I(3)}, {"quantity", I(10)}}), "01 03 0000 000A C5CD"},
        {O({{"unit_id", I(17)}, {"function_code", S("read_coils")}, {"address", I(19)}, {"quantity", I(37)}}),
         "11 01 0013 0025 0E84"},
        {O({{"unit_id", I(17)}, {"function", S("read_discrete_inputs")}, {"address", I(196)}, {"quantity", I(22)}}),
         "11 02 00C4 0016 BAA9"},
        {O({{"unit_id", I(17)}, {"function_code", S("read_holding_registers")}, {"address", I(107)}, {"quantity", I(3)}}),
         "11 03 006B 0003 7687"},
        {O({{"unit_id", I(17)}, {"function_code", S("read_input_registers")}, {"address", I(8)}, {"quantity", I(1)}}),
         "11 04 0008 0001 B298"},
        {O({{"unit_id", I(17)}, {"function_code", S("write_single_coil")}, {"address", I(172)}, {"value", Value::boolean(true)}}),
         "11 05 00AC FF00 4E8B"},
        {O({{"unit_id", I(17)}, {"function_code", S("write_single_register")}, {"address", I(1)}, {"value", I(3)}}),
         "11 06 0001 0003 9A9B"},
        {O({{"unit_id", I(17)},
            {"function_code", S("write_multiple_coils")},
            {"address", I(19)},
            // 0xCD then 0x01, lowest bit first.
            {"values", A({I(1), I(0), I(1), I(1), I(0), I(0), I(1), I(1), I(1), I(0)})}}),
         "11 0F 0013 000A 02 CD01 BF0B"},
        {O({{"unit_id", I(17)}, {"function_code", S("write_multiple_registers")}, {"address", I(1)},
            {"values", A({I(10), I(258)})}}),
         "11 10 0001 0002 04 000A 0102 C6F0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex_of(call("rtu_request", {c.request})), plain_hex(c.frame)) << value_to_string(c.request);
}

TEST(ModbusRequests, PduShapesOfSpecialFields) {
    // The PDU is the frame without the unit id and CRC.
    auto pdu = [](Value request) {
        const std::string frame = hex_of(call("rtu_request", {std::move(request)}));
        return frame.substr(2, frame.size() - 6);
    };
    EXPECT_EQ(pdu(O({{"function_code", S("write_single_coil")}})), "0500000000");
    EXPECT_EQ(pdu(O({{"function_code", S("write_single_coil")}, {"value", S("")}})), "0500000000");
    EXPECT_EQ(pdu(O({{"function_code", S("write_multiple_coils")},
                     {"values", A({Value::boolean(true), I(0), I(0), I(0), I(0), I(0), I(0), I(0), I(0),
                                   Value::boolean(true)})}})),
              "0f0000000a020102");
    EXPECT_EQ(pdu(O({{"function_code", I(8)}, {"data", A({I(0), I(0)})}})), "080000");
    EXPECT_EQ(pdu(O({{"function_code", I(8)}, {"data", Value::null()}})), "08");
    // A given PDU is used as it is; every other field is ignored.
    EXPECT_EQ(pdu(O({{"pdu", byte_array("03 0000 0001")}, {"function_code", S("nonsense")}})), "0300000001");
    // Lenient numbers: floats truncate, texts parse.
    EXPECT_EQ(pdu(O({{"function_code", Value::number(3.9)}, {"address", S("16")}, {"quantity", Value::number(2.5)}})),
              "0300100002");
}

TEST(ModbusRequests, TcpFramesCarryTheMbapHeader) {
    EXPECT_EQ(hex_of(call("tcp_request", {O({{"unit_id", I(1)},
                                             {"function_code", S("read_holding_registers")},
                                             {"address", I(0)},
                                             {"quantity", I(10)}})})),
              "00010000000601030000000a");
    EXPECT_EQ(hex_of(call("tcp_request", {O({{"transaction_id", I(0x1234)},
                                             {"protocol_id", I(7)},
                                             {"unit_id", I(255)},
                                             {"function_code", S("write_single_register")},
                                             {"address", I(0xABCD)},
                                             {"value", I(65535)}})})),
              "123400070006ff06abcdffff");
}

TEST(ModbusRequests, FieldErrors) {
    struct Case {
        std::string_view method;
        Value request;
        std::string_view message;
    };
    const std::string_view rtu = "rtu_request";
    const std::string_view tcp = "tcp_request";
    const Case cases[] = {
        {rtu, O({{"function_code", I(256)}}), "modbus.rtu_request: invalid `value` value `256`"},
        {rtu, O({{"function_code", I(-1)}}), "modbus.rtu_request: invalid `value` value `-1`"},
        {rtu, O({{"function_code", S("read_everything")}}), "modbus.rtu_request: unsupported function `read_everything`"},
        {rtu, O({{"function_code", S("3")}}), "modbus.rtu_request: unsupported function `3`"},
        {rtu, O({{"unit_id", I(1)}}), "modbus.rtu_request: missing required field `function_code`"},
        {rtu, O({{"unit_id", I(256)}, {"function_code", I(3)}}), "modbus.rtu_request: invalid `unit_id` value `256`"},
        {tcp, O({{"transaction_id", I(65536)}}), "modbus.tcp_request: invalid `transaction_id` value `65536`"},
        {tcp, O({{"protocol_id", I(-1)}}), "modbus.tcp_request: invalid `protocol_id` value `-1`"},
        {rtu, O({{"function_code", I(3)}, {"address", I(65536)}}), "modbus.rtu_request: invalid `address` value `65536`"},
        {rtu, O({{"function_code", I(3)}, {"quantity", I(0)}}),
         "modbus.rtu_request: quantity must be in 1..=125, current 0"},
        {tcp, O({{"function_code", I(4)}, {"quantity", I(126)}}),
         "modbus.tcp_request: quantity must be in 1..=125, current 126"},
        {rtu, O({{"function_code", I(1)}, {"quantity", I(2001)}}),
         "modbus.rtu_request: quantity must be in 1..=2000, current 2001"},
        {rtu, O({{"function_code", I(2)}, {"quantity", I(65536)}}),
         "modbus.rtu_request: invalid `quantity` value `65536`"},
        {rtu, O({{"function_code", I(6)}, {"value", I(65536)}}), "modbus.rtu_request: invalid `value` value `65536`"},
        {rtu, O({{"function_code", I(15)}}), "modbus.rtu_request: values cannot be empty"},
        {rtu, O({{"function_code", I(15)}, {"values", I(1)}}), "modbus.rtu_request: values cannot be empty"},
        {rtu, O({{"function_code", I(16)}, {"values", A({})}}), "modbus.rtu_request: values cannot be empty"},
        {rtu, O({{"function_code", I(15)}, {"values", A(std::vector<Value>(1969, I(1)))}}),
         "modbus.rtu_request: coil values length cannot exceed 1968"},
        {rtu, O({{"function_code", I(16)}, {"values", A(std::vector<Value>(124, I(1)))}}),
         "modbus.rtu_request: register values length cannot exceed 123"},
        {rtu, O({{"function_code", I(16)}, {"values", A({I(1), I(70000), I(-1)})}}),
         "modbus.rtu_request: invalid `values` value `70000`"},
        {rtu, O({{"function_code", I(8)}}), "modbus.rtu_request: unsupported function_code `8` needs data"},
        {rtu, O({{"function_code", I(8)}, {"data", A({I(300)})}}), "modbus.rtu_request: invalid byte `300`"},
        {rtu, O({{"pdu", A({})}}), "modbus.rtu_request: pdu cannot be empty"},
        {rtu, O({{"pdu", Value::null()}}), "modbus.rtu_request: pdu cannot be empty"},
        {rtu, S("not an object"), "modbus.rtu_request requires a configuration object"},
        {tcp, A({}), "modbus.tcp_request requires a configuration object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_error(c.method, {c.request}), c.message) << value_to_string(c.request);
    EXPECT_EQ(call_error("rtu_request", {}), "modbus.rtu_request requires a configuration object");
}

TEST(ModbusRequests, TcpRefusesAPduItsLengthFieldCannotHold) {
    const Value largest = O({{"pdu", Value::string(std::string(65534, 'x'))}});
    EXPECT_EQ(hex_of(call("tcp_request", {largest})).substr(8, 4), "ffff");
    const Value too_large = O({{"pdu", Value::string(std::string(65535, 'x'))}});
    EXPECT_EQ(call_error("tcp_request", {too_large}), "modbus.tcp_request: PDU too large");
}

// A parse result as "key=value" pairs in the object's order.
std::string fields(const Value& result) {
    std::string out;
    for (const auto& entry : result.as_object().map) {
        if (!out.empty()) out += ' ';
        out += std::string(entry.key->view()) + "=" +
               (entry.value.is_empty() ? std::string("<empty>") : value_to_string(entry.value));
    }
    return out;
}

TEST(ModbusParsing, RtuResponses) {
    struct Case {
        std::string_view frame;
        std::string_view fields;
    };
    const Case cases[] = {
        // Published read holding registers response: 3 registers.
        {"11 03 06 AE41 5652 4340 49AD",
         "protocol=rtu unit_id=17 crc=44361 crc_expected=44361 valid_crc=true function_code=3 exception=false "
         "data=06ae4156524340 byte_count=6 registers=[44609,22098,17216]"},
        // Published read coils response: 5 bytes of coil states, lowest bit first.
        {"11 01 05 CD6BB20E1B 45E6",
         "protocol=rtu unit_id=17 crc=58949 crc_expected=58949 valid_crc=true function_code=1 exception=false "
         "data=05cd6bb20e1b byte_count=5 coils=[true,false,true,true,false,false,true,true,true,true,false,true,"
         "false,true,true,false,false,true,false,false,true,true,false,true,false,true,true,true,false,false,false,"
         "false,true,true,false,true,true,false,false,false]"},
        // Write echoes: address and value (the quantity for 15 and 16).
        {"11 05 00AC FF00 4E8B",
         "protocol=rtu unit_id=17 crc=35662 crc_expected=35662 valid_crc=true function_code=5 exception=false "
         "data=00acff00 address=172 value=65280"},
        {"11 10 0001 0002 1298",
         "protocol=rtu unit_id=17 crc=38930 crc_expected=38930 valid_crc=true function_code=16 exception=false "
         "data=00010002 address=1 value=2"},
        // Exception response: illegal data address.
        {"01 83 02 C0F1",
         "protocol=rtu unit_id=1 crc=61888 crc_expected=61888 valid_crc=true function_code=131 exception=true "
         "exception_code=2 data=02"},
        // A damaged CRC is reported, and the PDU still parsed.
        {"11 03 06 AE41 5652 4340 49AE",
         "protocol=rtu unit_id=17 crc=44617 crc_expected=44361 valid_crc=false function_code=3 exception=false "
         "data=06ae4156524340 byte_count=6 registers=[44609,22098,17216]"},
        // A byte count the frame cannot hold gives no registers; an odd count
        // rounds down.
        {"11 03 08 AE41 5652 0000",
         "protocol=rtu unit_id=17 crc=0 crc_expected=21045 valid_crc=false function_code=3 exception=false "
         "data=08ae415652"},
        {"11 04 03 AE41 56 0000",
         "protocol=rtu unit_id=17 crc=0 crc_expected=20771 valid_crc=false function_code=4 exception=false "
         "data=03ae4156 byte_count=3 registers=[44609]"},
        // Too short for address and value; an unknown code has only data.
        {"11 06 0001 0000", "protocol=rtu unit_id=17 crc=0 crc_expected=55588 valid_crc=false function_code=6 "
                            "exception=false data=0001"},
        {"11 2B 0E01 0000", "protocol=rtu unit_id=17 crc=0 crc_expected=45232 valid_crc=false function_code=43 "
                            "exception=false data=0e01"},
    };
    for (const Case& c : cases) EXPECT_EQ(fields(call("parse_rtu", {byte_array(c.frame)})), c.fields) << c.frame;
}

TEST(ModbusParsing, TcpFrames) {
    struct Case {
        std::string_view frame;
        std::string_view fields;
    };
    const Case cases[] = {
        {"0001 0000 0009 11 03 06 022B 0000 0064",
         "protocol=tcp transaction_id=1 protocol_id=0 length=9 valid_length=true unit_id=17 function_code=3 "
         "exception=false data=06022b00000064 byte_count=6 registers=[555,0,100]"},
        // Bytes past the announced size are ignored and flagged.
        {"0001 0000 0006 01 03 0000 000A FFFF",
         "protocol=tcp transaction_id=1 protocol_id=0 length=6 valid_length=false unit_id=1 function_code=3 "
         "exception=false data=0000000a byte_count=0 registers=[]"},
        // An exception PDU of one byte has no exception code.
        {"0002 0000 0002 01 83 00",
         "protocol=tcp transaction_id=2 protocol_id=0 length=2 valid_length=false unit_id=1 function_code=131 "
         "exception=true exception_code=<empty> data="},
    };
    for (const Case& c : cases) EXPECT_EQ(fields(call("parse_tcp", {byte_array(c.frame)})), c.fields) << c.frame;
}

TEST(ModbusParsing, FramesTooShortForTheirFixedParts) {
    struct Case {
        std::string_view method;
        Value frame;
        std::string_view message;
    };
    const Case cases[] = {
        {"parse_rtu", byte_array("01 03 C5 CD"), "modbus.parse_rtu: RTU frame must contain at least 5 bytes"},
        {"parse_rtu", Value::null(), "modbus.parse_rtu: RTU frame must contain at least 5 bytes"},
        {"parse_tcp", byte_array("0001 0000 0006 01"), "modbus.parse_tcp: TCP frame must contain at least 8 bytes"},
        {"parse_tcp", byte_array("0001 0000 0000 01 03"), "modbus.parse_tcp: MBAP length must be greater than 0"},
        {"parse_tcp", byte_array("0001 0000 0006 01 03 00 00"),
         "modbus.parse_tcp: frame length 10 is smaller than MBAP length 12"},
        {"parse_tcp", byte_array("0001 0000 0001 01 03"), "modbus parse: PDU cannot be empty"},
        {"parse_rtu", A({I(1), I(2), I(3), I(4), I(256)}), "modbus.parse_rtu: invalid byte `256`"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_error(c.method, {c.frame}), c.message) << value_to_string(c.frame);
    for (std::string_view method : {"parse_rtu", "parse_tcp", "crc16"})
        EXPECT_EQ(call_error(method, {}), "modbus." + std::string(method) + " requires a data argument");
    EXPECT_EQ(call_error("read", {}), "modbus has no method `read`");
}

TEST(ModbusParsing, BuiltFramesParseBack) {
    const Value request = O({{"unit_id", I(9)}, {"function_code", S("write_single_register")}, {"address", I(0)},
                             {"value", I(1234)}});
    const Value rtu = call("parse_rtu", {call("rtu_request", {request})});
    EXPECT_EQ(fields(rtu), "protocol=rtu unit_id=9 crc=7946 crc_expected=7946 valid_crc=true function_code=6 "
                           "exception=false data=000004d2 address=0 value=1234");
    const Value tcp = call("parse_tcp", {call("tcp_request", {request})});
    EXPECT_EQ(fields(tcp), "protocol=tcp transaction_id=1 protocol_id=0 length=6 valid_length=true unit_id=9 "
                           "function_code=6 exception=false data=000004d2 address=0 value=1234");
}

}  // namespace
}  // namespace qv
