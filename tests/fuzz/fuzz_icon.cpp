// libFuzzer target: any bytes decode to an image whose pixels fill its size,
// or fail with a text; icon directories never point outside their file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/ico_directory.h"
#include "bundle/icon_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (qv::looks_like_ico(bytes)) {
        auto entries = qv::read_ico_directory(bytes);
        if (entries)
            for (const auto& e : entries.value())
                if (e.offset > size || e.size > size - e.offset || e.width == 0 || e.width > 256) std::abort();
    }
    auto image = qv::decode_image(bytes);
    if (!image) {
        if (image.error().empty()) std::abort();
        return 0;
    }
    const auto& i = image.value();
    if (i.width == 0 || i.height == 0 || i.pixels.size() != std::size_t{i.width} * i.height * 4) std::abort();
    return 0;
}
