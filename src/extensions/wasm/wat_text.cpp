// Built as C++17, like the engine: WABT's headers need it.
#include "extensions/wasm/wat_text.h"

#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include <memory>
#include <string>

namespace qv::wasm {

Result<std::vector<std::uint8_t>> wat_to_wasm(std::string_view text) {
    wabt::Features features;
    // The parser, the validator and the writer below are all given this one feature set, so a
    // module using shared or 64-bit memory is treated alike at each stage.
    features.enable_threads();
    features.enable_memory64();
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(), &errors);
    std::unique_ptr<wabt::Module> module;
    wabt::WastParseOptions parse_options(features);
    wabt::Result result = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
    // Validation needs the module that parsing filled in, so it is skipped after a failed parse;
    // either stage leaves its messages in errors.
    if (wabt::Succeeded(result)) result = wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features));
    if (wabt::Failed(result))
        return fail(wabt::FormatErrorsToString(errors, wabt::Location::Type::Text, lexer->MakeLineFinder().get()));
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options;
    write_options.features = features;
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options)))
        return fail("the module could not be written");
    // The bytes belong to the stream, not to a local of their own, so without the explicit move
    // they would be copied.
    return std::move(stream.output_buffer().data);
}

}  // namespace qv::wasm
