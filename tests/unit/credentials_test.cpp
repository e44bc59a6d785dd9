// Credentials: their checks and texts, damaged files, and the protection of
// the secret. The tests that need a Secret Service run under
// tests/helpers/with_secret_service.sh (QV_TEST_SECRET_SERVICE=1); the others
// run with no session bus at all, where protection must fail, not fall back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/credential_file.h"
#include "app/commands/credentials.h"
#include "lang/value_ops.h"
#include "platform/protection/sealed_secret.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::write_text;

// The name must stay the same as the "com.example.notes" given to read_credential below, so that
// both reach the same file and key.
const AppDataName kNotes = testing::fixed_data_name("com.example.notes");

// Makes the api_key value of a schema 2 file under a key and context of the test's choosing:
// sealed bytes, then standard base64. It uses EXPECT_EQ because gtest's ASSERT macros return
// without a value and so cannot stand in a function that returns a string.
std::string sealed_api_key(std::string_view key, std::string_view context, std::string_view secret) {
    std::string sealed;
    EXPECT_EQ(seal_secret(key, context, secret, sealed), "");
    return base64_encode(sealed, Base64Variant::Standard);
}

class Credentials : public testing::TempHome {
protected:
    // Spells the path out by hand, so the tests also pin where the credentials are kept on disk.
    std::string file(const std::string& id) const { return data_root() + "/credentials/" + id + ".json"; }
};

class CredentialsWithoutSecretService : public Credentials {
protected:
    // The base SetUp runs first because home is needed below. GTEST_SKIP returns from SetUp and
    // keeps the test body from running.
    void SetUp() override {
        Credentials::SetUp();
        if (std::getenv("QV_TEST_SECRET_SERVICE")) GTEST_SKIP() << "runs with no Secret Service only";
        // All three ways to a session bus are closed: the explicit address, the autolaunch through
        // an X display, and the default socket in the runtime directory, which now points into the
        // temporary home.
        env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        env.set("DISPLAY", std::nullopt);
        env.set("XDG_RUNTIME_DIR", home);
    }
};

class CredentialsWithSecretService : public Credentials {
protected:
    void SetUp() override {
        Credentials::SetUp();
        // The mirror of the guard above, so one run executes one of the two groups and skips the
        // other. Only whether the variable is set counts, not its value: even 0 selects the tests
        // with a service.
        if (!std::getenv("QV_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs tests/helpers/with_secret_service.sh";
    }
};

// No service can be reached here, so getting these messages instead of the Secret Service one
// shows that the name, id and secret are checked before any protection is tried.
TEST_F(CredentialsWithoutSecretService, ChecksComeFirstInTheirOrder) {
    // The secret's limit is counted in bytes: 1366 euro signs of 3 bytes each make 4098, over
    // 4096, though they are far fewer characters. The last case hands over a name that is itself
    // an error, which must come back unchanged.
    const struct {
        AppDataName name;
        std::string id;
        std::string secret;
        std::string error;
    } cases[] = {
        {kNotes, "a/b", "s", "Invalid credential_id format"},
        {kNotes, "api", "", "Secure credential cannot be empty or exceed 4096 characters"},
        {kNotes, "api", std::string(4097, 'k'), "Secure credential cannot be empty or exceed 4096 characters"},
        {kNotes, "api", [] { std::string s; for (int i = 0; i < 1366; ++i) s += "\xe2\x82\xac"; return s; }(),
         "Secure credential cannot be empty or exceed 4096 characters"},
        {testing::fixed_data_name("My App"), "api", "s", "Application name is not valid for a secure data directory"},
        {[]() -> Result<std::string> { return fail("Desktop runtime state is poisoned"); }, "api", "s",
         "Desktop runtime state is poisoned"},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_store(c.name, c.id, c.secret).error(), c.error) << c.id;
    // Looking up and deleting check id and name too, so an id such as "../x" cannot lead out of
    // the credentials directory.
    EXPECT_EQ(credential_has(kNotes, "../x").error(), "Invalid credential_id format");
    EXPECT_EQ(credential_delete(testing::fixed_data_name("..."), "api").error(),
              "Application name is not valid for a secure data directory");
}

TEST_F(CredentialsWithoutSecretService, NoServiceMeansNoStoreAndNoPlainText) {
    auto stored = credential_store(kNotes, "api", "s3cr3t-value");
    ASSERT_FALSE(stored.ok());
    // rfind with position 0 matches at the start only, so this is a prefix test. The text after
    // the prefix may vary, and is printed on failure.
    EXPECT_EQ(stored.error().rfind("Failed to serialize application credential: Secret Service "
                                   "(org.freedesktop.secrets) is not available",
                                   0),
              0u)
        << stored.error();
    // The error text must not carry any of the secret, since callers may show or log it.
    EXPECT_EQ(stored.error().find("s3cr3t"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file("api")));
    // A sealed file cannot be opened either, and says why.
    write_text(file("sealed"), std::string(credential_file_text("sealed", sealed_api_key(std::string(32, 'k'), "x", "v")).view()));
    // The file is well formed, so reading gets as far as needing the application's key and fails
    // there. The key and context it was sealed with play no part. The message lacks the "Failed to
    // serialize" prefix that storing adds.
    auto has = credential_has(kNotes, "sealed");
    ASSERT_FALSE(has.ok());
    EXPECT_EQ(has.error().rfind("Secret Service (org.freedesktop.secrets) is not available", 0), 0u) << has.error();
    // A plain file stays readable only once it can be sealed: it is left as it was.
    const std::string plain = R"({"schema":1,"credential_id":"plain","api_key":"hand-written"})";
    // Schema 1 holds the secret unsealed. Reading it involves sealing it, so without a service the
    // read fails, and the only copy of the secret must survive byte for byte.
    write_text(file("plain"), plain);
    EXPECT_FALSE(credential_has(kNotes, "plain").ok());
    EXPECT_EQ(read_text(file("plain")), plain);
}

// Damage must not look like absence: a plain false would tell the caller that nothing is stored.
// The messages also show that form, identifier, schema and base64 are checked before the service
// is needed, as none is running.
TEST_F(CredentialsWithoutSecretService, DamagedFilesAreErrorsNotFalse) {
    // The key alone fills the 16384 bytes, so the JSON around it takes the file over the limit,
    // which applies to the whole file.
    const std::string too_big = R"({"schema":1,"credential_id":"big","api_key":")" + std::string(16384, 'k') + "\"}";
    // Three stages can be told apart by message: the JSON's form, where repeated, missing or
    // mistyped members and trailing text fail; then the identifier, whose message an unknown
    // schema shares; then the content, where a blank key or bad base64 fails.
    const struct {
        std::string id;
        std::string content;
        std::string error;
    } cases[] = {
        {"cut", R"({"schema":1,"credential_id":"cut","api_)", "Invalid application credential JSON format"},
        {"empty", "", "Invalid application credential JSON format"},
        {"twice", R"({"schema":1,"schema":1,"credential_id":"twice","api_key":"k"})",
         "Invalid application credential JSON format"},
        {"missing", R"({"schema":1,"credential_id":"missing"})", "Invalid application credential JSON format"},
        {"typed", R"({"schema":"1","credential_id":"typed","api_key":"k"})", "Invalid application credential JSON format"},
        {"trail", R"({"schema":1,"credential_id":"trail","api_key":"k"} x)", "Invalid application credential JSON format"},
        {"array4", R"([1,"array4","k",1])", "Invalid application credential JSON format"},
        {"other", R"({"schema":1,"credential_id":"someone","api_key":"k"})",
         "Application credential JSON identifier does not match"},
        {"schema3", R"({"schema":3,"credential_id":"schema3","api_key":"k"})",
         "Application credential JSON identifier does not match"},
        {"blank", R"({"schema":1,"credential_id":"blank","api_key":""})", "Secure credential content is invalid"},
        {"base64", R"({"schema":2,"credential_id":"base64","api_key":"not base64!"})",
         "Secure credential content is invalid"},
        {"big", too_big, "Application credential JSON exceeds the 16 KiB limit"},
    };
    for (const auto& c : cases) {
        write_text(file(c.id), c.content);
        EXPECT_EQ(credential_has(kNotes, c.id).error(), c.error) << c.id;
    }
    // Exactly 16384 bytes is read (and fails later, for its blank key).
    std::string exact = R"({"schema":1,"credential_id":"exact","api_key":""})";
    // The text is 49 bytes long, so 16335 spaces bring it to 16384. Blanks after the closing brace
    // are allowed, unlike the "x" in the "trail" case.
    exact += std::string(16384 - exact.size(), ' ');
    write_text(file("exact"), exact);
    EXPECT_EQ(credential_has(kNotes, "exact").error(), "Secure credential content is invalid");
}

TEST_F(CredentialsWithoutSecretService, HasAndDeleteOfWhatIsNotAFile) {
    EXPECT_FALSE(credential_has(kNotes, "none").value());
    EXPECT_FALSE(credential_delete(kNotes, "none").value());
    // A directory in the file's place counts as no credential when asked for, but deleting it is
    // an error rather than false, because something is there that could not be removed.
    std::filesystem::create_directories(file("folder"));
    EXPECT_FALSE(credential_has(kNotes, "folder").value());
    EXPECT_EQ(credential_delete(kNotes, "folder").error(), "Failed to delete secure credential: Is a directory (os error 21)");
    // Deleting does not parse the content or need the service, so a damaged or unopenable
    // credential can still be removed.
    write_text(file("gone"), "anything");
    EXPECT_TRUE(credential_delete(kNotes, "gone").value());
    EXPECT_FALSE(std::filesystem::exists(file("gone")));
}

TEST(CredentialFile, ReadsBothFormsAndWritesOne) {
    // Object members may come in any order, and unknown ones are skipped whole: the "schema"
    // nested in "extra" is not a duplicate. The array form is schema, id, key by position. The
    // schema must be written as an integer that fits 32 unsigned bits, so -1, 2.0 and 4294967296,
    // which is 2 to the 32nd, are refused.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"api_key":"k","extra":{"nested":[1,{"schema":9}]},"credential_id":"id","schema":2})", true},
        {R"([2,"id","k"])", true},
        {R"( [2, "id", "k"] )", true},
        {R"([2,"id"])", false},
        {R"([2,"id",["k"]])", false},
        {R"({"schema":-1,"credential_id":"id","api_key":"k"})", false},
        {R"({"schema":4294967296,"credential_id":"id","api_key":"k"})", false},
        {R"({"schema":2.0,"credential_id":"id","api_key":"k"})", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        auto file = parse_credential_file(c.text);
        // ASSERT_EQ stops the test on a mismatch; the refused texts that match leave nothing to
        // look into, hence the continue.
        ASSERT_EQ(file.has_value(), c.ok) << c.text;
        if (!file) continue;
        EXPECT_EQ(file->schema, 2u);
        EXPECT_EQ(file->credential_id, "id");
        EXPECT_EQ(file->api_key.view(), "k");
    }
    // The writer puts the key text in as it is given, so encoding is the caller's job, as
    // sealed_api_key does.
    EXPECT_EQ(credential_file_text("api", "QUJD").view(),
              "{\n  \"schema\": 2,\n  \"credential_id\": \"api\",\n  \"api_key\": \"QUJD\"\n}");
}

TEST_F(CredentialsWithSecretService, StoredSecretsAreSealedAndPrivate) {
    // Exactly 4096 bytes is the longest secret accepted; the 4097 above is refused.
    const std::string secret(4096, 'S');
    ASSERT_TRUE(credential_store(kNotes, "api", secret).ok());
    EXPECT_EQ(mode_of(data_root() + "/credentials"), 0700u);
    EXPECT_EQ(mode_of(file("api")), 0600u);
    const std::string text = read_text(file("api"));
    EXPECT_EQ(text.rfind("{\n  \"schema\": 2,\n  \"credential_id\": \"api\",\n  \"api_key\": \"", 0), 0u) << text;
    EXPECT_EQ(text.find("SSSS"), std::string::npos);
    EXPECT_TRUE(credential_has(kNotes, "api").value());
    EXPECT_EQ(read_credential("com.example.notes", "api").value().view(), secret);
    // Storing under an id already in use replaces the old secret and is not an error.
    ASSERT_TRUE(credential_store(kNotes, "api", "replaced").ok());
    EXPECT_EQ(read_credential("com.example.notes", "api").value().view(), "replaced");
    EXPECT_TRUE(credential_delete(kNotes, "api").value());
    EXPECT_FALSE(credential_has(kNotes, "api").value());
}

TEST_F(CredentialsWithSecretService, ASealedFileOpensOnlyWhereItWasMade) {
    ASSERT_TRUE(credential_store(kNotes, "api", "notes-secret").ok());
    ASSERT_TRUE(credential_store(kNotes, "other", "other-secret").ok());
    // Another application has another key; another id another binding.
    const std::string copied = home + "/.com.example.mail/credentials/api.json";
    write_text(copied, read_text(file("api")));
    EXPECT_EQ(credential_has(testing::fixed_data_name("com.example.mail"), "api").error(),
              "Secure credential content is invalid");
    std::string swapped = read_text(file("other"));
    // The id inside the file is changed to match its new file name; otherwise the identifier check
    // would refuse it first. What refuses it now is the context it was sealed with.
    swapped.replace(swapped.find("\"other\""), 7, "\"api\"");
    write_text(file("api"), swapped);
    EXPECT_EQ(credential_has(kNotes, "api").error(), "Secure credential content is invalid");
    // Valid base64 of a properly sealed value, but under a key that is not this application's, so
    // it fails only on opening.
    write_text(file("api"), std::string(credential_file_text("api", sealed_api_key(std::string(32, 'k'), "", "x")).view()));
    EXPECT_EQ(credential_has(kNotes, "api").error(), "Secure credential content is invalid");
}

TEST_F(CredentialsWithSecretService, APlainFileIsSealedOnItsFirstRead) {
    write_text(file("plain"), R"([1,"plain","hand-written"])");
    // Asking whether the credential exists is enough to trigger the sealing; the secret itself
    // need not be requested.
    EXPECT_TRUE(credential_has(kNotes, "plain").value());
    // The array form has been rewritten as the schema 2 object, with the plain text gone and the
    // mode narrowed to the owner.
    const std::string text = read_text(file("plain"));
    EXPECT_EQ(text.find("hand-written"), std::string::npos);
    EXPECT_NE(text.find("\"schema\": 2"), std::string::npos);
    EXPECT_EQ(mode_of(file("plain")), 0600u);
    EXPECT_EQ(read_credential("com.example.notes", "plain").value().view(), "hand-written");
}

}  // namespace
}  // namespace qv
