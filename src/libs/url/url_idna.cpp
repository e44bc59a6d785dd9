// UTS #46 ToASCII through ICU, with the options the URL Standard gives:
// non-transitional, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules,
// CheckHyphens and VerifyDnsLength off. (libidn2 applies the IDNA2008
// rules on top of UTS #46, refusing symbols, hyphen positions and label
// lengths that URL hosts allow, with no flag to turn that off.)
#include "libs/url/url_idna.h"

#include <unicode/uidna.h>

#include <climits>

namespace qv {
namespace {

// DNS syntax checks that the URL Standard turns off (CheckHyphens and
// VerifyDnsLength false).
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One shared instance: ICU's UTS #46 object is immutable once made and
// safe to use from several threads.
const UIDNA* uts46() {
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return instance;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Whether a label of the domain, split at every ".", starts with "xn--" in
// any case: such a label claims to be Punycode and is checked as such.
bool has_ace_label(std::string_view domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) dot = domain.size();
        const std::string_view label = domain.substr(start, dot - start);
        if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
            label[3] == '-')
            return true;
        start = dot + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (is_ascii(domain) && !has_ace_label(domain)) {
        std::string lower(domain);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    const UIDNA* idna = uts46();
    if (!idna || domain.size() > INT32_MAX / 4) return std::nullopt;
    std::string out(domain.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace qv
