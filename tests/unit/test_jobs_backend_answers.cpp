// UUID text forms and the decoding of the backend's JSON answers.
#include <gtest/gtest.h>

#include "jobs/backend_answers.h"
#include "jobs/uuid.h"

using namespace korvane::jobs;

namespace {

constexpr const char* ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string decode_error(std::string_view body) {
  auto result = decode_create_job_result(body);
  return result.ok() ? "<decoded>" : result.error();
}

CreateJobResult decoded(std::string_view body) {
  auto result = decode_create_job_result(body);
  if (!result.ok()) ADD_FAILURE() << body << ": " << result.error();
  return result.ok() ? result.value() : CreateJobResult{};
}

}  // namespace

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
  for (std::string text :
       {std::string(ID), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
        std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + std::string(ID) + "}", "urn:uuid:" + std::string(ID)}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(parsed.value().to_string(), ID) << text;
  }
}

TEST(Uuid, RejectsMalformedText) {
  for (std::string text :
       {std::string(""), std::string("67e55044"), "URN:UUID:" + std::string(ID),
        std::string("67e55044-10b1-426f-9247-bb680e5fe0cg"), std::string("67e550441-0b1-426f-9247-bb680e5fe0c8"),
        "(" + std::string(ID) + ")", std::string("67e5504410b1426f9247bb680e5fe0cz")}) {
    auto parsed = parse_uuid(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(RegistrationAnswer, ObjectAndArrayForms) {
  struct Case {
    std::string body;
    std::optional<std::string> download_key;
  };
  const std::string id = std::string("\"") + ID + "\"";
  const Case cases[] = {
      {"{\"id\": " + id + "}", std::nullopt},
      {"{\"id\": " + id + ", \"download_key\": null}", std::nullopt},
      {"{\"download_key\": \"k\\u00e9y\", \"id\": " + id + "}", "k\xc3\xa9y"},
      {" {\"x\": {\"a\": [1, 2.5e3, true, null]}, \"id\": " + id + ", \"n\": -0.5, \"download_key\": \"dk\"}\n", "dk"},
      {"[" + id + ", \"dk\"]", "dk"},
      {"[" + id + ", null]", std::nullopt},
  };
  for (const Case& c : cases) {
    CreateJobResult result = decoded(c.body);
    EXPECT_EQ(result.id.to_string(), ID) << c.body;
    EXPECT_EQ(result.download_key, c.download_key) << c.body;
  }
}

TEST(RegistrationAnswer, RejectionsCarryMessageAndPosition) {
  const std::string id = std::string("\"") + ID + "\"";
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{\"id\": " + id + "} x", "trailing characters at line 1 column 48"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"download_key\": null}", "missing field `id` at line 1 column 22"},
      {"{\"id\": " + id + ",\n\"id\": " + id + "}", "duplicate field `id` at line 2 column 4"},
      {"{\"download_key\": null, \"download_key\": null, \"id\": " + id + "}",
       "duplicate field `download_key` at line 1 column 37"},
      {"{\"id\": 5}", "invalid type: integer `5`, expected a UUID string at line 1 column 8"},
      {"{\"id\": \"nope\"}", "UUID parsing failed: "},
      {"{\"id\": " + id + ", \"download_key\": 1.5}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 66"},
      {"{\"id\": " + id + ", \"download_key\": {}}", "invalid type: map, expected a string"},
      {"\"text\"", "invalid type: string \"text\", expected struct CreateJobResult at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct CreateJobResult at line 1 column 4"},
      {"[]", "invalid length 0, expected struct CreateJobResult with 2 elements at line 1 column 2"},
      {"[" + id + "]", "invalid length 1, expected struct CreateJobResult with 2 elements at line 1 column 40"},
      {"[" + id + ", null, 3]", "trailing characters at line 1 column 46"},
      {"{\"id\": " + id, "EOF while parsing an object at line 1 column 45"},
      {"{\"id\" " + id + "}", "expected `:` at line 1 column 7"},
      {"{\"a\": [1,]}", "trailing comma"},
      {"{\"a\": \"\x01\"}", "control character"},
      {"{\"a\": \"\xff\"}", "invalid unicode code point"},
      {"{\"a\": tru}", "expected ident"},
      {"{\"a\": -}", "invalid number"},
      {std::string(200, '[') + std::string(200, ']'), "invalid type: sequence"},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& [body, expected] : cases) {
    std::string error = decode_error(body);
    EXPECT_EQ(error.rfind(expected, 0), 0u) << body << "\n got: " << error;
  }
}

TEST(UploadAnswer, NullOrAnyStringOnly) {
  EXPECT_TRUE(decode_upload_answer("null").ok());
  EXPECT_TRUE(decode_upload_answer(" \"anything \\\" at all\" ").ok());
  EXPECT_EQ(decode_upload_answer("{}").error(), "invalid type: map, expected a string at line 1 column 1");
  EXPECT_EQ(decode_upload_answer("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_upload_answer("null null").error(), "trailing characters at line 1 column 6");
}
