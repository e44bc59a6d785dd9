// Reading a request for its script: the head checks under the limits, the
// form kinds, multipart bodies fed whole and in every split, the uploads'
// temporary files and their limit, and the record the script's job gets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "net/web/web_form.h"
#include "net/web/web_multipart.h"
#include "net/web/web_request_read.h"

namespace qv {
namespace {

// What a parser handed its sink, written out: "name[filename]{type}=content|".
struct Recorder final : WebPartSink {
    // Grows in the order of the sink calls and keeps no mark between pieces: "one" handed over as
    // "o" and "ne" still reads `a=one|`. That lets a single expected string serve for each way of
    // splitting the body.
    std::string log;
    Result<void> part_begin(const WebPartHead& head) override {
        log += head.name;
        // An absent file name differs from an empty one: without the parameter the log reads `a=`,
        // with `filename=""` it reads `f[]=`.
        if (head.filename) log += "[" + *head.filename + "]";
        if (head.content_type) log += "{" + *head.content_type + "}";
        log += "=";
        return {};
    }
    Result<void> part_data(std::string_view piece) override {
        log += piece;
        return {};
    }
    Result<void> part_end() override {
        log += "|";
        return {};
    }
};

// The log, or "error: " and the parser's reason; `step` bytes per feed (0: all at once).
std::string parse(std::string_view body, std::size_t step = 0) {
    Recorder recorder;
    WebMultipartParser parser("XyZ", recorder);
    Result<void> fed;
    // A step of 0 would never move `at` forward, so it becomes one more than the body's length and
    // a single feed takes everything.
    if (step == 0) step = body.size() + 1;
    // A default-made `fed` counts as success, which lets the loop start; the first refused piece
    // ends it and keeps its reason. substr shortens the last piece, so the step need not divide
    // the body's length.
    for (std::size_t at = 0; at < body.size() && fed; at += step) fed = parser.feed(body.substr(at, step));
    // Only the end of input can show that the closing boundary never came, so that error has to
    // wait for finish(). It is skipped after a failed feed, whose reason it would overwrite.
    if (fed) fed = parser.finish();
    return fed ? recorder.log : "error: " + fed.error();
}

// The delimiter `\r\n--XyZ` is 7 bytes long, so pieces of 1, 2 or 3 bytes cut through it wherever
// it stands. The parser must then hold back bytes that may begin a boundary, and hand them on as
// content when they turn out not to, as with `\r\n--Xy` before the real one.
TEST(WebMultipart, PartsInEverySplitOfTheBody) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--XyZ--\r\n",
         "a=one|b=two|"},
        // A preamble and an epilogue are dropped; the close may end the body.
        {"ignored\r\n--XyZ\r\ncontent-disposition: FORM-DATA; name=a\r\n\r\n1\r\n--XyZ--", "a=1|"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\nContent-Type: text/plain\r\n\r\n"
         "line 1\r\nline 2\r\n\r\n--XyZ--\r\nepilogue --XyZ",
         "f[a b.txt]{text/plain}=line 1\r\nline 2\r\n|"},
        // Boundary-like text inside content, padding after a boundary, an empty part.
        {"--XyZ  \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ x\r\n-XyZ\r\n--Xy\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--",
         "a=--XyZ x\r\n-XyZ\r\n--Xy|e=|"},
        // File names: empty, escaped, extended (which wins), a folded header line.
        {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nx\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"g\"; filename=\"q\\\"uote\\\\ C:\\dir\"\r\n\r\ny\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"h\"; filename=\"plain\"; filename*=UTF-8''%C3%A9t%C3%A9\r\n\r\nz\r\n"
         "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nw\r\n--XyZ--",
         "f[]=x|g[q\"uote\\ C:\\dir]=y|h[\xC3\xA9t\xC3\xA9]=z|folded=w|"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "error: the body ends before the closing boundary"},
        {"no boundary at all", "error: the body ends before the closing boundary"},
        {"--XyZ\r\n\r\nx\r\n--XyZ--", "error: a part has no Content-Disposition header"},
        {"--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--",
         "error: a part's Content-Disposition is not form-data"},
        {"--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--XyZ--",
         "error: a part's Content-Disposition has no name"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
         "error: a part's Content-Disposition cannot be read"},
        {"--XyZ\r\nbad header\r\n\r\nx\r\n--XyZ--", "error: a part's header line is not `name: value`"},
        {"--XyZ junk\r\n", "error: a boundary line is followed by other text"},
        {"--XyZ\r\nX: " + std::string(kWebPartHeadLimit, 'h') + "\r\n\r\n",
         "error: a part's header section is larger than 16384 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.body), c.expected) << c.body;
        // Errors are compared as strictly as contents: the reason must not depend on where the
        // input was cut.
        for (std::size_t step : {1, 2, 3, 7, 10})
            EXPECT_EQ(parse(c.body, step), c.expected) << "in pieces of " << step << ": " << c.body;
    }
}

// The media type and the parameter's name match in any case, and quotes around the value are taken
// off. 70 characters is the longest boundary, so 71 is the first length refused.
TEST(WebMultipart, Boundaries) {
    EXPECT_EQ(web_multipart_boundary("multipart/form-data; boundary=abc").value(), "abc");
    EXPECT_EQ(web_multipart_boundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"").value(), "a b:c");
    EXPECT_EQ(web_multipart_boundary("multipart/form-data").error(), "the Content-Type names no boundary");
    EXPECT_EQ(web_multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')).error(),
              "the boundary must be 1 to 70 characters long");
    EXPECT_TRUE(web_multipart_boundary("multipart/form-data; boundary=\"\"").error().starts_with("the boundary"));
}

// A file that cannot be opened reads as an empty string, so callers compare against content or a
// size that is not empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A filename of "-" leaves the parameter out and makes the part a plain field, while "" writes
// `filename=""`, which still makes it a file. Values go in unescaped, so they must hold no quotes.
// The part ends with the line break that belongs to the next delimiter; the caller adds the
// closing `--XyZ--`.
std::string file_part(std::string_view name, std::string_view filename, std::string_view content,
                      std::string_view type = "") {
    std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (filename != "-") part += "; filename=\"" + std::string(filename) + "\"";
    part += "\r\n";
    if (!type.empty()) part += "Content-Type: " + std::string(type) + "\r\n";
    return part + "\r\n" + std::string(content) + "\r\n";
}

TEST(WebFormReceiver, FieldsInOrderAndFilesInTemporaryFilesOfTheirOwn) {
    // Held by pointer so that the test can destroy the receiver midway and look at what is left on
    // disk. The limits are the bytes of an upload, the fields and the files, in that order.
    auto owner = std::make_unique<WebFormReceiver>("/srv/uploads", WebFormLimits{1024, 100, 100});
    WebFormReceiver& receiver = *owner;
    WebMultipartParser parser("XyZ", receiver);
    // The avatar is exactly 1024 bytes, the most the limit lets through. The two `tag` fields
    // stand apart on purpose: their values must still be grouped at the place of the first.
    const std::string body = file_part("tag", "-", "a") + file_part("avatar", "me.png", std::string(1024, 'p'), "IMAGE/PNG ; Q=\"1\"") +
                             file_part("note", "-", "n") + file_part("tag", "-", "b") +
                             file_part("doc", "", "d", "no type") + "--XyZ--\r\n";
    ASSERT_TRUE(parser.feed(body));
    ASSERT_TRUE(parser.finish());
    EXPECT_EQ(receiver.fields(),
              (WebFormFields{{"tag", {"a", "b"}}, {"note", {"n"}}}));
    // `doc` counts as a file although its file name is empty; having the parameter decides, not
    // its value.
    ASSERT_EQ(receiver.files().size(), 2u);
    const WebUploadFile& avatar = receiver.files()[0];
    EXPECT_EQ(avatar.name, "avatar");
    EXPECT_EQ(avatar.filename, "me.png");
    // The type is stored in a normal form: lower case for the type and the parameter's name, no
    // space before the semicolon, no needless quotes.
    EXPECT_EQ(avatar.content_type, "image/png; q=1");
    EXPECT_EQ(avatar.size, 1024u);
    EXPECT_EQ(read_file(avatar.temp_path), std::string(1024, 'p'));
    struct stat st {};
    ASSERT_EQ(::stat(avatar.temp_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string temp_name = avatar.temp_path.substr(avatar.temp_path.rfind('/') + 1);
    EXPECT_TRUE(temp_name.starts_with("qv-upload-")) << temp_name;
    // The prefix takes 10 characters, which leaves 32 that tell one upload from another.
    EXPECT_EQ(temp_name.size(), 42u);
    // The target borrows the temporary file's name, so nothing the client sent as a file name gets
    // into the path.
    EXPECT_EQ(avatar.target_path, "/srv/uploads/" + temp_name);
    const WebUploadFile& doc = receiver.files()[1];
    EXPECT_EQ(doc.filename, "");
    EXPECT_EQ(doc.content_type, "");
    EXPECT_NE(doc.temp_path, avatar.temp_path);

    // The received files go with the last holder of the request.
    const std::string kept = avatar.temp_path;
    // A weak pointer, so the test does not itself keep the files alive. The path was copied
    // because `avatar` refers into the receiver and must not be read after the reset.
    std::weak_ptr<WebUploadTemps> temps = receiver.temps();
    owner.reset();
    EXPECT_TRUE(temps.expired());
    EXPECT_NE(::access(kept.c_str(), F_OK), 0);
}

// The second pair has an empty file name, for which the message says `upload` instead.
TEST(WebFormReceiver, AFilePastTheUploadLimitStopsTheBodyWithItsSize) {
    for (const auto& [filename, shown] : {std::pair{"big.bin", "big.bin"}, std::pair{"", "upload"}}) {
        WebFormReceiver receiver("/srv/uploads", WebFormLimits{1024, 100, 100});
        WebMultipartParser parser("XyZ", receiver);
        // The feed itself must fail, before finish() is reached; limit_error() then tells a passed
        // limit from a malformed body.
        const Result<void> fed = parser.feed(file_part("f", filename, std::string(3000, 'x')) + "--XyZ--");
        ASSERT_FALSE(fed);
        ASSERT_TRUE(receiver.limit_error());
        EXPECT_EQ(*receiver.limit_error(), "Web upload file `" + std::string(shown) +
                                                "` has a size of 3000 bytes, exceeding the 1024-byte limit");
        // What passed the limit was not written.
        EXPECT_EQ(read_file(receiver.files().at(0).temp_path).size(), 1024u);
    }
}

TEST(WebFormReceiver, PastTheFieldOrFileCountTheBodyStopsAtOnce) {
    struct Case {
        WebFormLimits limits;
        std::string body;
        std::string error;
        std::size_t files;  // created before the stop
    };
    // The limit counts values and not names: these three fields have only two names, yet pass a
    // limit of 2.
    const std::string fields = file_part("a", "-", "1") + file_part("a", "-", "2") + file_part("b", "-", "3");
    const std::string files = file_part("f", "1.txt", "1") + file_part("f", "2.txt", "2") + file_part("g", "3", "3");
    for (const Case& c : {
             Case{{1024, 2, 100}, fields, "Web request form has more than 2 fields (QV_WEB_FORM_FIELD_LIMIT)", 0},
             Case{{1024, 100, 2}, files, "Web upload of more than 2 files in one request (QV_WEB_UPLOAD_COUNT_LIMIT)", 2},
         }) {
        WebFormReceiver receiver("/srv/uploads", c.limits);
        WebMultipartParser parser("XyZ", receiver);
        ASSERT_FALSE(parser.feed(c.body + "--XyZ--\r\n"));
        ASSERT_TRUE(receiver.limit_error());
        EXPECT_EQ(*receiver.limit_error(), c.error);
        // The third file is refused before it is created, so two remain; a refused field creates
        // none.
        EXPECT_EQ(receiver.files().size(), c.files);
    }
}

TEST(WebForm, UrlEncodedFieldsGroupTheirValuesUpToTheLimit) {
    // Five pairs make four names, and the limit counts the pairs: 5 is enough, 4 is not. `%21+y`
    // decodes to `! y`, an empty name is kept, and a name without `=` gets an empty value.
    EXPECT_EQ(web_urlencoded_fields("tag=a&x=%21+y&tag=b&=e&novalue", 5).value(),
              (WebFormFields{{"tag", {"a", "b"}}, {"x", {"! y"}}, {"", {"e"}}, {"novalue", {""}}}));
    const auto over = web_urlencoded_fields("tag=a&x=%21+y&tag=b&=e&novalue", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Web request form has more than 4 fields (QV_WEB_FORM_FIELD_LIMIT)");
    // Many names are found through the index: the order of first appearance stays.
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "n" + std::to_string(i % 100000) + "=" + std::to_string(i) + "&";
    // The limit equals the number of pairs, so the `&` at the end must not count as one more
    // field. Each name comes twice: `n99999` is last, with the values of i = 99999 and i = 199999.
    const auto read = web_urlencoded_fields(many, 200000);
    ASSERT_TRUE(read);
    ASSERT_EQ(read.value().size(), 100000u);
    EXPECT_EQ(read.value()[99999], (std::pair<std::string, std::vector<std::string>>{"n99999", {"99999", "199999"}}));
}

WebRequest request_with(WebHeaders headers) {
    WebRequest r;
    r.method = "POST";
    r.path = "/";
    r.headers = std::move(headers);
    return r;
}

TEST(WebRequestRead, HeadLimitsInTheirOrder) {
    WebSettings limits;
    limits.header_count_limit = 3;
    limits.header_bytes_limit = 40;
    limits.request_body_limit = 100;
    auto check = [&](std::vector<std::pair<std::string, std::string>> lines) {
        WebHeaders h;
        for (auto& [n, v] : lines) h.add(n, v);
        auto checked = web_request_check_head(request_with(std::move(h)), limits);
        return checked ? std::string("ok") : checked.error();
    };
    EXPECT_EQ(check({{"a", "1"}, {"b", "2"}, {"c", "3"}}), "ok");
    // The count comes first, even when the bytes are over too.
    EXPECT_EQ(check({{"a", "1"}, {"a", "2"}, {"b", "3"}, {"c", std::string(60, 'x')}}),
              "Web request header count of 4 exceeds the limit of 3");
    // Names and values are summed without separators: 4 + 36 is exactly the 40 allowed, and one
    // more byte is refused.
    EXPECT_EQ(check({{"name", std::string(36, 'v')}}), "ok");
    EXPECT_EQ(check({{"name", std::string(37, 'v')}}),
              "Web request headers have a total size of 41 bytes, exceeding the 40-byte limit");
    EXPECT_EQ(check({{"content-length", " 12 "}}), "ok");
    // Spaces around the number and one leading plus are accepted, and a length equal to the limit
    // passes.
    EXPECT_EQ(check({{"content-length", "+100"}}), "ok");
    EXPECT_EQ(check({{"content-length", "101"}}), "Web request body size of 101 bytes exceeds the 100-byte limit");
    // The last value is 2 to the power of 64, one more than 64 bits can hold; it must be refused,
    // not wrapped round to 0.
    for (const char* bad : {"12x", "-1", "", "+", "++1", "1 2", "18446744073709551616"})
        EXPECT_EQ(check({{"content-length", bad}}), "Web request Content-Length `" + std::string(bad) +
                                                        "` is not a valid integer")
            << bad;
    EXPECT_EQ(check({{"content-length", "1\x80"}}), "Web request Content-Length is not valid text");
}

TEST(WebRequestRead, FormKindsByContentType) {
    auto kind = [](std::string type) {
        WebHeaders h;
        h.add("content-type", std::move(type));
        return web_form_kind(request_with(std::move(h)));
    };
    // Case, outer spaces and parameters do not matter to the kind. The multipart type is
    // recognised here without a look at its boundary, which web_multipart_boundary judges.
    EXPECT_EQ(kind("application/x-www-form-urlencoded"), WebFormKind::UrlEncoded);
    EXPECT_EQ(kind(" Application/X-WWW-Form-Urlencoded ; charset=utf-8"), WebFormKind::UrlEncoded);
    EXPECT_EQ(kind("Multipart/Form-Data; boundary=x"), WebFormKind::Multipart);
    for (const char* other : {"text/plain", "application/json", "multipart/mixed; boundary=x", "multipart/form-data\x80"})
        EXPECT_EQ(kind(other), WebFormKind::None) << other;
    EXPECT_EQ(web_form_kind(request_with({})), WebFormKind::None);
}

TEST(WebRequestRead, TheRecordOfEverythingButTheForm) {
    WebHeaders h;
    h.add("host", "example.test");
    // Cookies of both header lines are joined in order, and a repeated name keeps both values. The
    // two `qv.session` cookies are left out of the record, and the quotes around `two` are
    // removed.
    h.add("cookie", "a=1; qv.session.id=s; b=\"two\"");
    h.add("cookie", "qv.session=x; a=3");
    h.add("x-bytes", "caf\xC3\xA9");
    WebRequest r = request_with(std::move(h));
    r.path = "//x/y";
    r.query = "a=1";
    r.version = "HTTP/1.1";
    r.scheme = "http";
    r.remote = socket_address_parse("[::1]:4321");
    WebSession session = web_session_new();
    // The entry is a JSON string that itself holds JSON text, so reading it takes off one layer of
    // quoting and gives `{"k":1}`.
    session.insert(std::string(kWebSessionJsonEntry), "\"{\\\"k\\\":1}\"");
    const WebRequestData data = web_request_data_base(r, session);
    EXPECT_EQ(data.url, "x/y");
    EXPECT_EQ(data.query, "a=1");
    EXPECT_EQ(data.cookies, (WebTextPairs{{"a", "1"}, {"b", "two"}, {"a", "3"}}));
    EXPECT_EQ(data.session_json, "{\"k\":1}");
    // A value with bytes outside ASCII is recorded as empty, but its header line stays.
    EXPECT_EQ(data.headers.back(), (std::pair<std::string, std::string>{"x-bytes", ""}));
    EXPECT_EQ(data.local_addr, "unknown");
    EXPECT_EQ(data.remote_addr, "socket://[::1]:4321");
    EXPECT_EQ(data.ip, "::1");
    EXPECT_EQ(data.port, 4321);

    r.path = "/";
    WebSession other = web_session_new();
    // Valid JSON, but an object where a string is expected: it counts as no session data, just as
    // a missing session does.
    other.insert(std::string(kWebSessionJsonEntry), "{\"not\":\"a string\"}");
    EXPECT_EQ(web_request_data_base(r, other).url, "");
    EXPECT_FALSE(web_request_data_base(r, other).session_json);
    EXPECT_FALSE(web_request_data_base(r, std::nullopt).session_json);
}

}  // namespace
}  // namespace qv
