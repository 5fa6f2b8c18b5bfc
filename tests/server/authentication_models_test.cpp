/*
 * Checks how the two request models are parsed from a parameter dictionary, using one table of
 * rows. A row pairs a parser with an operation code, the input parameters and the expected
 * outcome: field texts on success or one error text on failure. The single test hands the rows one
 * by one to support::expect_row, so a new case needs just a new row. Some failing rows hold more
 * than one fault, which pins down the order in which keys are checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "authentication_models.hpp"
#include "support/model_outcome.hpp"

namespace {

using namespace support::wire;
using namespace support::texts;
using server::models::AuthenticateModel;
using server::models::TokenModel;
using support::ModelRow;
using support::parse_outcome;

// A pointer to the template instance lets a row carry its parser as plain data beside the input.
constexpr auto token = &parse_outcome<TokenModel>;
// The rows for this model fix its order of checks: 224 missing wins over a wrong 217, a wrong 217
// wins over a wrong 216, and 216 is reported when 216, 220 and 225 are all sent as byte.
constexpr auto auth = &parse_outcome<AuthenticateModel>;

// The table is built on the first call, while the test runs, so helpers such as null() and
// mismatch() are not called during static initialization.
const std::vector<ModelRow>& rows() {
    // Success rows leave out the error text, and failure rows leave the field texts empty. The
    // field texts need not name the whole model: the row with keys 211 and 222 lists ApplicationId
    // alone. An unset optional prints as absent, which keeps it apart from an empty string printed
    // as "".
    static const std::vector<ModelRow> all = {
        {"token: a token", token, 230, {{221, Value("t0k3n")}}, {"Token=\"t0k3n\""}},
        {"token: the other keys are not its concern",
         token,
         231,
         {{221, Value("t")}, {224, Value(5)}, {217, Value(1)}, {225, objects()}},
         {"Token=\"t\""}},
        {"token: null, even beside a valid ApplicationId",
         token,
         230,
         {{221, null()}, {224, Value("app")}},
         {},
         "Invalid null for required parameter 'Token' (wire_key=221), expected type string."},
        {"token: as byte[]",
         token,
         231,
         {{221, bytes({1, 2})}},
         {},
         "Type mismatch for parameter 'Token' (wire_key=221): expected string, got byte[]."},
        {"token: missing", token, 230, {{224, Value("app")}}, {}, missing("Token", 221, "string")},

        {"auth: ApplicationId alone",
         auth,
         230,
         {{224, Value("app")}},
         {"ApplicationId=\"app\"", "ClientAuthenticationType=0", "ClientAuthenticationParameters=\"\"",
          "AppVersion=absent", "UserId=absent"}},
        {"auth: all five",
         auth,
         231,
         {{224, Value("app")}, {217, byte(1)}, {216, Value("k=v")}, {220, Value("1.2")}, {225, Value("ann")}},
         {"ApplicationId=\"app\"", "ClientAuthenticationType=1", "ClientAuthenticationParameters=\"k=v\"",
          "AppVersion=\"1.2\"", "UserId=\"ann\""}},
        {"auth: null options are absent or keep their defaults",
         auth,
         230,
         {{224, Value("app")}, {217, null()}, {216, null()}, {220, null()}, {225, null()}},
         {"ClientAuthenticationType=0", "ClientAuthenticationParameters=\"\"", "AppVersion=absent",
          "UserId=absent"}},
        {"auth: an empty UserId is present",
         auth,
         230,
         {{224, Value("app")}, {225, Value("")}},
         {"UserId=\"\""}},
        {"auth: other keys are ignored",
         auth,
         230,
         {{224, Value("app")}, {211, byte(1)}, {222, Value(1)}},
         {"ApplicationId=\"app\""}},
        {"auth: ApplicationId missing, also when the type is wrong too",
         auth,
         230,
         {{217, Value(1)}},
         {},
         "Missing required parameter 'ApplicationId' (wire_key=224), expected type string."},
        {"auth: ApplicationId null", auth, 230, {{224, null()}}, {}, null("ApplicationId", 224, "string")},
        {"auth: ApplicationId as int32",
         auth,
         230,
         {{224, Value(1)}},
         {},
         mismatch("ApplicationId", 224, "string", "int32")},
        {"auth: ClientAuthenticationType as int32",
         auth,
         230,
         {{224, Value("app")}, {217, Value(1)}},
         {},
         "Type mismatch for parameter 'ClientAuthenticationType' (wire_key=217): expected byte, got int32."},
        {"auth: ClientAuthenticationParameters as a dictionary",
         auth,
         230,
         {{224, Value("app")}, {216, dictionary()}},
         {},
         mismatch("ClientAuthenticationParameters", 216, "string", "dictionary<byte,value>")},
        {"auth: AppVersion as int32",
         auth,
         230,
         {{224, Value("app")}, {220, Value(1)}},
         {},
         mismatch("AppVersion", 220, "string", "int32")},
        {"auth: UserId as string[]",
         auth,
         230,
         {{224, Value("app")}, {225, strings({"ann"})}},
         {},
         mismatch("UserId", 225, "string", "string[]")},
        {"auth: ClientAuthenticationParameters (216) before AppVersion (220) and UserId (225)",
         auth,
         230,
         {{224, Value("app")}, {225, byte(1)}, {220, byte(1)}, {216, byte(1)}},
         {},
         mismatch("ClientAuthenticationParameters", 216, "string", "byte")},
        {"auth: ClientAuthenticationType (217) before ClientAuthenticationParameters (216)",
         auth,
         230,
         {{224, Value("app")}, {216, byte(1)}, {217, Value("x")}},
         {},
         mismatch("ClientAuthenticationType", 217, "byte", "string")},
    };
    return all;
}

// The whole table is one gtest test, so a test filter cannot select a single row.
TEST(AuthenticationModels, EachRowParsesAsExpected) {
    for (const auto& row : rows()) {
        support::expect_row(row);
    }
}

}  // namespace
