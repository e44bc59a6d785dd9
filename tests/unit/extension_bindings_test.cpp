// The bindings file: what the reader refuses and each validation check in
// its order, against a manifest with chosen permissions.
#include "extensions/descriptors/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Checks how a bindings document is read and validated by running JSON text through
// validate_extension_bindings and comparing the result. Small string builders assemble functions,
// parameters, methods and objects from the inside out, and doc wraps them into a whole document.
// error_of then turns the outcome into one string, so acceptance and refusal can sit in the same
// table of expected texts. One test inspects the parsed fields, one pins the reader's messages
// with their positions, and one walks the validation rules under manifests that declare different
// permissions.
ExtensionManifest manifest_with(std::vector<ExtensionPermission> permissions = {}) {
    ExtensionManifest m;
    m.api_version = 1;
    // The enum value is the index into the declared table, so a permission left out of the list
    // keeps whatever a fresh manifest holds.
    for (ExtensionPermission p : permissions) m.permissions.declared[static_cast<std::size_t>(p)] = true;
    return m;
}

// Reader and validator failures arrive through the same error value, so both tables can use this
// helper. The default manifest has no permissions added, which means a document with a path role
// needs an explicit manifest to be accepted.
std::string error_of(const std::string& text, const ExtensionManifest& manifest = manifest_with()) {
    auto b = validate_extension_bindings(text, manifest);
    // The marker stands in for success, so a document accepted by mistake shows up as a readable
    // string mismatch against the expected message.
    return b ? "(accepted)" : b.error();
}

// `count` functions f0, f1, ... with ids from `first_id`.
std::string functions(std::size_t count, std::uint32_t first_id = 1) {
    std::string out;
    // Names and ids both advance with i, so no duplicate check can fire before the count limit
    // under test. For example, functions(3) gives f0, f1, f2 with ids 1, 2, 3.
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + ("{\"name\":\"f" + std::to_string(i) + "\",\"id\":" + std::to_string(first_id + i) +
                                  ",\"returns\":\"null\"}");
    return out;
}

// Takes lists already joined with commas. An empty objects_json leaves the key out altogether
// instead of writing an empty array, so function-only documents also show that objects is
// optional.
std::string doc(const std::string& functions_json, const std::string& objects_json = "") {
    std::string out = "{\"api_version\":1,\"functions\":[" + functions_json + "]";
    if (!objects_json.empty()) out += ",\"objects\":[" + objects_json + "]";
    return out + "}";
}

// Both name and returns are pasted between quotes without escaping, so callers must pass text that
// is already valid inside a JSON string. The returns text may be a primitive such as int or the
// name of an object.
std::string fn(const std::string& name, std::uint32_t id, const std::string& params, const std::string& returns) {
    return "{\"name\":\"" + name + "\",\"id\":" + std::to_string(id) + ",\"params\":[" + params + "],\"returns\":\"" +
           returns + "\"}";
}

// Without a role the key is omitted, and the reader then falls back to Value, as the first test
// checks for parameter n.
std::string param(const std::string& name, const std::string& type, const std::string& role = "") {
    return "{\"name\":\"" + name + "\",\"type\":\"" + type + "\"" + (role.empty() ? "" : ",\"role\":\"" + role + "\"") +
           "}";
}

// The lifecycle is written out even when it is the default call. The params come last here, unlike
// in fn, because few methods need them.
std::string method(const std::string& name, std::uint32_t id, const std::string& returns,
                   const std::string& lifecycle = "call", const std::string& params = "") {
    return "{\"name\":\"" + name + "\",\"id\":" + std::to_string(id) + ",\"params\":[" + params + "],\"returns\":\"" +
           returns + "\",\"lifecycle\":\"" + lifecycle + "\"}";
}

// An empty methods string yields an empty array, which parses but is refused by validation for
// having no method.
std::string object(const std::string& name, std::uint32_t type_id, const std::string& methods) {
    return "{\"name\":\"" + name + "\",\"type_id\":" + std::to_string(type_id) + ",\"methods\":[" + methods + "]}";
}

TEST(ExtensionBindings, AFunctionIsEnoughAndEverythingIsKept) {
    // The function returns File, which resolves only because the same document declares that
    // object. Call ids 1, 2 and 3 are distinct across the function and both methods.
    const std::string text =
        doc(fn("open", 1, param("path", "string", "path_read") + "," + param("n", "int"), "File"),
            object("File", 7, method("read", 2, "bytes") + "," + method("close", 3, "null", "dispose")));
    // FsRead has to be declared because the path parameter has the path_read role.
    auto b = validate_extension_bindings(text, manifest_with({ExtensionPermission::FsRead}));
    // Stops the test on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(b->functions.size(), 1u);
    EXPECT_EQ(b->functions[0].params[0].role, BindingParamRole::PathRead);
    EXPECT_EQ(b->functions[0].params[1].type, BindingValueType::Int);
    EXPECT_EQ(b->functions[0].params[1].role, BindingParamRole::Value);
    EXPECT_EQ(b->objects[0].type_id, 7u);
    EXPECT_EQ(b->objects[0].methods[0].lifecycle, BindingLifecycle::Call);
    EXPECT_EQ(b->objects[0].methods[1].lifecycle, BindingLifecycle::Dispose);
    // Written by hand because fn always emits params; here both params and objects are absent and
    // the document is still accepted.
    EXPECT_EQ(error_of(R"({"api_version":1,"functions":[{"name":"f","id":1,"returns":"int"}]})"), "(accepted)");
    // Records as arrays of their fields.
    EXPECT_EQ(error_of(R"([1, [["f", 1, [["a", "any"]], "int"]], [["T", 2, [["m", 3, [], "T", "call"]]]]])"),
              "(accepted)");
}

// These documents fail while being read, before the validation rules get a say, so the default
// manifest is enough.
TEST(ExtensionBindings, TheReaderRefusesWithItsPosition) {
    const std::string p = "Failed to parse bindings.json: ";
    struct Case {
        std::string text;
        std::string error;
    };
    // An unknown key or a bad value is reported at its first character, while a missing field or a
    // short array is reported at the closing bracket. In the first case the key ids opens at
    // column 43, and it is refused there before the absent returns is noticed. In {"functions":[]}
    // the closing brace is character 16, hence column 16. Array records must have enough elements:
    // ["f", 1] has 2 of 4 and fails at its own bracket, before the outer array's length matters.
    const std::vector<Case> cases = {
        {R"({"api_version":1,"functions":[{"name":"f","ids":1}]})",
         p + "unknown field `ids`, expected one of `name`, `id`, `params`, `returns` at line 1 column 43"},
        {R"({"api_version":1,"functions":[{"name":"f","id":1,"params":null,"returns":"int"}]})",
         p + "invalid type: null, expected a sequence at line 1 column 59"},
        {R"({"api_version":1,"functions":[{"name":"f","id":1}]})", p + "missing field `returns` at line 1 column 49"},
        {R"({"functions":[]})", p + "missing field `api_version` at line 1 column 16"},
        {R"({"api_version":1,"functions":[{"name":"f","id":1,"params":[{"name":"a","type":"integer"}],"returns":"int"}]})",
         p + "unknown variant `integer`, expected one of `any`, `empty`, `null`, `bool`, `int`, `float`, `string`, "
             "`bytes`, `array`, `object` at line 1 column 79"},
        {R"({"api_version":1,"functions":[{"name":"f","id":1,"params":[{"name":"a","type":"int","role":"path"}],"returns":"int"}]})",
         p + "unknown variant `path`, expected one of `value`, `path_read`, `path_write`, `path_dir` at line 1 "
             "column 92"},
        {R"({"api_version":1,"functions":[],"objects":[{"name":"T","type_id":1,"methods":[{"name":"m","id":2,"returns":"int","lifecycle":"free"}]}]})",
         p + "unknown variant `free`, expected `call` or `dispose` at line 1 column 126"},
        {R"([1, [["f", 1]]])", p + "invalid length 2, expected struct BindingFunction with 4 elements at line 1 column 13"},
        {R"([])", p + "invalid length 0, expected struct ExtensionBindings with 3 elements at line 1 column 2"},
        {R"({"api_version":1,"functions":[{"name":"f","id":-3,"returns":"int"}]})",
         p + "invalid value: integer `-3`, expected u32 at line 1 column 48"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Each refused document expects one exact message, so where it breaks several rules the row also
// fixes which check runs first.
TEST(ExtensionBindings, ValidationReportsTheFirstFault) {
    const auto fs_read = manifest_with({ExtensionPermission::FsRead});
    const auto fs_write = manifest_with({ExtensionPermission::FsWrite});
    std::string methods_129;
    // Ids run from 1000 to 1128, clear of the function id 1 used beside them, so only the limit of
    // 128 methods is broken.
    for (std::uint32_t i = 0; i < 129; ++i) methods_129 += (i ? "," : "") + method("m" + std::to_string(i), 1000 + i, "int");
    std::string objects_129, params_33;
    // Type ids run from 1 to 129 and method ids from 2000 to 2128. All objects can reuse the
    // method name m, because method names need to be unique only within one object.
    for (std::uint32_t i = 0; i < 129; ++i)
        objects_129 += (i ? "," : "") + object("T" + std::to_string(i), 1 + i, method("m", 2000 + i, "int"));
    for (int i = 0; i < 33; ++i) params_33 += (i ? "," : "") + param("p" + std::to_string(i), "int");
    // Cuts off the last parameter to land exactly on the limit. Inside a parameter a comma is
    // followed by a quote, so the last comma before a brace is the separator in front of p32,
    // leaving p0 to p31.
    const std::string params_32 = params_33.substr(0, params_33.rfind(",{"));
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        // Rows that omit this get a manifest without permissions. It must stay last, because the
        // rows fill the fields by position.
        ExtensionManifest manifest = manifest_with();
    };
    // Some rows pair a limit with its neighbour, such as 128 functions accepted and 129 refused.
    // Call ids are shared by functions and methods, so id 7 in both is a duplicate, yet a type_id
    // may equal a call id and a method may share a function's name. A path role on an any
    // parameter reports the type even with fs_read declared. The last row has both a bad function
    // name and a zero type_id, and expects the object's message, so object headers are checked
    // before functions.
    const std::vector<Case> cases = {
        {R"({"api_version":2,"functions":[{"name":"f","id":1,"returns":"int"}]})",
         "bindings.api_version must be 1, and it must match manifest.api_version"},
        {doc(""), "bindings.functions must declare at least one public entry"},
        {doc(functions(128)), ""},
        {doc(functions(129)), "bindings.functions count cannot exceed 128"},
        {doc(functions(1), objects_129), "bindings.objects count cannot exceed 128"},
        {doc(functions(1), object("Foo", 9, method("m", 2, "int")) + "," + object("F", 10, method("m", 3, "int")) +
                               "," + object("Foo_2", 11, method("m", 4, "int")) + "," +
                               object("FOO", 12, method("m", 5, "int"))),
         ""},
        {doc(functions(1), object("foo", 9, method("m", 2, "int"))),
         "bindings.objects.name `foo` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("_Foo", 9, method("m", 2, "int"))),
         "bindings.objects.name `_Foo` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("2Foo", 9, method("m", 2, "int"))),
         "bindings.objects.name `2Foo` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("", 9, method("m", 2, "int"))),
         "bindings.objects.name `` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("Fo-o", 9, method("m", 2, "int"))),
         "bindings.objects.name `Fo-o` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("F\xC3\xB6o", 9, method("m", 2, "int"))),
         "bindings.objects.name `F\xC3\xB6o` must be a type name that starts with an uppercase letter"},
        {doc(functions(1), object("Foo", 0, method("m", 2, "int"))), "bindings.objects.Foo type_id cannot be 0"},
        {doc(functions(1), object("Foo", 3, method("m", 2, "int")) + "," + object("Foo", 4, method("m", 5, "int"))),
         "bindings.objects contains a duplicate object `Foo`"},
        {doc(functions(1), object("Foo", 3, method("m", 2, "int")) + "," + object("Bar", 3, method("m", 5, "int"))),
         "bindings.objects contains a duplicate type_id `3`"},
        {doc(fn("Bad", 1, "", "int")),
         "bindings.functions `Bad` must use snake_case and must not start or end with an underscore"},
        {doc(fn("f", 0, "", "int")), "bindings.functions.f id cannot be 0"},
        {doc(fn("f", 7, "", "int") + "," + fn("g", 7, "", "int")), "bindings contains a duplicate call ID `7`"},
        {doc(fn("f", 7, "", "int"), object("T", 1, method("m", 7, "int"))), "bindings contains a duplicate call ID `7`"},
        {doc(fn("f", 1, "", "int"), object("T", 1, method("f", 2, "int"))), ""},
        {doc(fn("f", 1, params_32, "int")), ""},
        {doc(fn("f", 1, params_33, "int")), "bindings.functions.f parameter count cannot exceed 32"},
        {doc(fn("f", 1, param("Bad", "int"), "int")), "bindings.functions.f parameter `Bad` must use snake_case"},
        {doc(fn("f", 1, param("a", "int") + "," + param("a", "int"), "int")),
         "bindings.functions.f contains a duplicate parameter `a`"},
        {doc(fn("f", 1, param("p", "any", "path_read"), "int")),
         "bindings.functions.f parameter `p` using path_read role must have type string, got any", fs_read},
        {doc(fn("f", 1, param("p", "string", "path_read"), "int")),
         "bindings.functions.f parameter `p` uses path_read role, but manifest.permissions.fs_read is not declared",
         fs_write},
        {doc(fn("f", 1, param("p", "string", "path_write"), "int")),
         "bindings.functions.f parameter `p` uses path_write role, but manifest.permissions.fs_write is not declared",
         fs_read},
        {doc(fn("f", 1, param("p", "string", "path_dir"), "int")),
         "bindings.functions.f parameter `p` uses path_dir role, but neither manifest.permissions.fs_read nor "
         "manifest.permissions.fs_write is declared"},
        {doc(fn("f", 1, param("p", "string", "path_dir"), "int")), "", fs_write},
        {doc(fn("f", 1, "", "any")),
         "bindings.functions.f return type `any` is neither a supported primitive type nor an object declared in "
         "bindings.objects"},
        {doc(fn("f", 1, "", "Bar"), object("Foo", 1, method("m", 2, "int"))),
         "bindings.functions.f return type `Bar` is neither a supported primitive type nor an object declared in "
         "bindings.objects"},
        {doc(fn("f", 1, "", "Foo"), object("Foo", 1, method("m", 2, "int"))), ""},
        {doc(fn("f", 1, "", "int") + "," + fn("f", 2, "", "int")), "bindings.functions contains a duplicate entry `f`"},
        {doc(functions(1), object("Foo", 1, "")), "bindings.objects.Foo must declare at least one method"},
        {doc(functions(1), object("Foo", 1, methods_129)), "bindings.objects.Foo method count cannot exceed 128"},
        {doc(functions(1), object("Foo", 1, method("Bad", 2, "int"))),
         "bindings.objects.Foo.methods `Bad` must use snake_case and must not start or end with an underscore"},
        {doc(functions(1), object("Foo", 1, method("close", 2, "null", "dispose"))), ""},
        {doc(functions(1), object("Foo", 1, method("close", 2, "Foo"))), ""},
        {doc(functions(1), object("Foo", 1, method("free", 2, "null", "dispose"))),
         "bindings.objects.Foo method `free` marked lifecycle=dispose must be named close or dispose"},
        {doc(functions(1), object("Foo", 1, method("dispose", 2, "null", "dispose", param("a", "int")))),
         "bindings.objects.Foo method `dispose` marked lifecycle=dispose cannot declare parameters"},
        {doc(functions(1), object("Foo", 1, method("close", 2, "Foo", "dispose"))),
         "bindings.objects.Foo method `close` marked lifecycle=dispose must return a primitive type, got `Foo`"},
        {doc(functions(1), object("Foo", 1, method("m", 2, "int") + "," + method("m", 3, "int"))),
         "bindings.objects.Foo contains a duplicate method `m`"},
        {doc(fn("Bad", 1, "", "int"), object("Foo", 0, method("m", 2, "int"))), "bindings.objects.Foo type_id cannot be 0"},
    };
    // An empty expected error is translated to the marker that error_of returns on success. The
    // document is printed on a mismatch, since the rows have no names.
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.text, c.manifest), c.error.empty() ? "(accepted)" : c.error) << c.text;
}

}  // namespace
}  // namespace qv
