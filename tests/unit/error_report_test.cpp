/*
 * Checks how error reports and statistics are prepared for sending: identifiers are stripped to a
 * small set of characters, and free text is masked and then cut to length. One report becomes both
 * JSON and the text of a file, and both forms mask with the same context of home folder and secret
 * strings. The report files are limited in number and the sending log in size.
 */
#include "report/error_report.hpp"

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "report/report_sender.hpp"
#include "report/stats_report.hpp"
#include "support/temp_dir.hpp"

namespace trovalex {
namespace {

using testing::TempDir;

const RedactionContext kContext{"/home/u1", {"secret-token-123"}};

// ASCII letters, digits and the signs ". : _ -" are kept, up to 64 characters. In the first case
// the accented letters, the space and the "!" go, leaving "checrseau"; the fallback is used when
// nothing is left.
TEST(Reports, SanitizeIdentifier) {
  EXPECT_EQ(sanitize_identifier("Échec réseau!", "unknown"), "checrseau");
  EXPECT_EQ(sanitize_identifier("", "unknown"), "unknown");
  EXPECT_EQ(sanitize_identifier("///", "prepare"), "prepare");
  EXPECT_EQ(sanitize_identifier(std::string(100, 's'), "prepare"), std::string(64, 's'));
  EXPECT_EQ(sanitize_identifier("live.start:a_b-c", "x"), "live.start:a_b-c");
}

TEST(Reports, MaskingKeepsSeparatorsExactly) {
  // Masking works on words between white space, no-break spaces included, and a masked word goes
  // whole, brackets too. A word with both "@" and "." counts as an address, so "a.b@c" is masked
  // and "a@b" is not. What follows "Bearer" is masked without being a listed secret.
  const std::pair<std::string, std::string> cases[] = {
      {"see https://x.io/a?b\tor ana@mail.fr\n", "see <lien>\tor <e-mail>\n"},
      {"(voir:http://a.b).", "<lien>"},
      {"WWW.Example.com", "<lien>"},
      {"mail: a.b@c", "mail: <e-mail>"},
      {"a@b file.txt C:\\temp", "a@b file.txt C:\\temp"},
      {"two  spaces", "two  spaces"},
      {"/home/u1/Videos/a.mp4 and /home/u10", "~/Videos/a.mp4 and ~0"},
      {"token secret-token-123 leaked", "token <jeton> leaked"},
      {"authorization: Bearer abc.def.ghi next", "authorization: Bearer <jeton> next"},
      {"Été\u00a0https://x", "Été\u00a0<lien>"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(redact_text(in, kContext), out) << in;
  // With such a home, each slash in a path would turn into a tilde.
  EXPECT_EQ(redact_text("/ x", RedactionContext{"/", {}}), "/ x");  // a one-character home is left alone
}

TEST(Reports, TextAndJsonForms) {
  ErrorReport report{"browser_failed", "site.browser", "   ", std::nullopt, "a b/c-1"};
  EXPECT_EQ(format_report_text(report, kContext),
            "Trovalex 0.5.168 \u00b7 windows x86_64\n\u00c9tape : site.browser\nCode : browser_failed");
  EXPECT_EQ(
      report_json(report, kContext).dump(),
      R"({"code":"browser_failed","jobId":"abc-1","os":"windows x86_64","step":"site.browser","version":"0.5.168"})");

  // The stack keeps its last 16000 characters, so "END" survives; of the message 4000 remain. A
  // job id with nothing left after cleaning is omitted rather than given a fallback.
  report = ErrorReport{"", "", std::string(5000, 'm'), std::string(20000, 's') + "END", "///"};
  const nlohmann::json body = report_json(report, kContext);
  EXPECT_EQ(body["code"], "unknown");
  EXPECT_EQ(body["step"], "prepare");
  EXPECT_EQ(body["message"].get<std::string>().size(), 4000u);
  EXPECT_EQ(body["stack"].get<std::string>().size(), 16000u);
  EXPECT_TRUE(body["stack"].get<std::string>().ends_with("END"));
  EXPECT_FALSE(body.contains("jobId"));
  const std::string text = format_report_text(report, kContext);
  EXPECT_NE(text.find("\nMessage : " + std::string(4000, 'm') + "\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(3997, 's') + "END"));

  // Masking happens before cutting: a link that straddles the cut never shows in part.
  report =
      ErrorReport{"c", "s", std::string(3990, 'x') + " https://private.example/abcdef", std::nullopt, {}};
  EXPECT_EQ(report_json(report, kContext)["message"], std::string(3990, 'x') + " <lien>");
}

TEST(Reports, FilesKeepTheTwentyNewest) {
  TempDir dir;
  // Stamps ending in 000 to 020 make 21 reports, one more than are kept.
  for (std::uint64_t i = 0; i < 21; ++i) {
    write_report_file(dir.path(), ErrorReport{"c", "s", "m", {}, {}}, kContext, 1700000000000 + i);
  }
  dir.write("logs/rapport-envoi.log", "x");
  dir.write("logs/other.txt", "x");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs"))
    names.push_back(e.path().filename());
  // The directory is listed in no fixed order. Once sorted, other.txt comes first, and the digits
  // of the report names come before the "e" of rapport-envoi.log.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 22u);
  EXPECT_EQ(names.front(), "other.txt");
  EXPECT_EQ(names[1], "rapport-1700000000001.txt");  // the oldest is gone
  EXPECT_EQ(read_file(dir / "logs/rapport-1700000000020.txt").value(),
            "Trovalex 0.5.168 \u00b7 windows x86_64\n\u00c9tape : s\nCode : c\nMessage : m");

  // A file in the way of the folder: no text file, the body is still built.
  TempDir blocked;
  blocked.write("logs", "not a folder");
  EXPECT_EQ(write_report_file(blocked.path(), ErrorReport{"c", "s", {}, {}, {}}, kContext, 1)["code"], "c");
}

TEST(Reports, SendLogStartsAfreshPastItsLimit) {
  TempDir dir;
  append_send_log(dir.path(), "one");
  append_send_log(dir.path(), "two");
  const auto log = dir / "logs/rapport-envoi.log";
  std::string text = read_file(log).value();
  EXPECT_NE(text.find("] one\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] two\n"));
  // The size is looked at before writing, and only a log over 262144 bytes is replaced: "kept" is
  // added at the limit, then "fresh" finds the log too long and starts it again.
  dir.write("logs/rapport-envoi.log", std::string(262144, 'x'));
  append_send_log(dir.path(), "kept");  // exactly at the limit: appended
  EXPECT_GT(std::filesystem::file_size(log), 262144u);
  append_send_log(dir.path(), "fresh");
  text = read_file(log).value();
  EXPECT_EQ(text.front(), '[');
  EXPECT_TRUE(text.ends_with("] fresh\n"));
}

TEST(Reports, Statistics) {
  nlohmann::json stats = nlohmann::json::object();
  for (int i = 0; i < 45; ++i)
    stats["k" + std::to_string(100 + i)] = i;
  stats[" //"] = 1;
  stats["list"] = {1, 2};
  stats["long"] = std::string(300, 'a');
  stats["link"] = "voir https://x.y";
  nlohmann::json built = build_stats(stats, nlohmann::json::object(), kContext);
  EXPECT_EQ(built.size(), 40u);
  EXPECT_TRUE(built.contains("k100"));
  EXPECT_FALSE(built.contains("list"));

  stats = {{"long", std::string(300, 'a')}, {"link", "voir https://x.y"}, {"frames", 12}};
  // The second object is laid over the first: 99 replaces 12, and a null is kept as a value.
  built = build_stats(stats, {{"frames", 99}, {"extra", nullptr}}, kContext);
  EXPECT_EQ(built["long"].get<std::string>().size(), 200u);
  EXPECT_EQ(built["link"], "voir <lien>");
  EXPECT_EQ(built["frames"], 99);
  EXPECT_TRUE(built["extra"].is_null());

  // At the limit an equal key still replaces its value.
  nlohmann::json full = nlohmann::json::object();
  for (int i = 0; i < 40; ++i)
    full["s" + std::to_string(10 + i)] = i;
  // s10 to s49 fill the 40 places, so the new key zz finds no room.
  built = build_stats(full, {{"s10", "new"}, {"zz", 1}}, kContext);
  EXPECT_EQ(built.size(), 40u);
  EXPECT_EQ(built["s10"], "new");
  EXPECT_FALSE(built.contains("zz"));

  // Null statistics become an empty object, and a job id with no usable character is left out.
  const nlohmann::json report = stats_report_json("///", nullptr, nlohmann::json::object(), kContext);
  EXPECT_EQ(report["stats"], nlohmann::json::object());
  EXPECT_EQ(report["code"], "job_done");
  EXPECT_EQ(report["step"], "done");
  EXPECT_FALSE(report.contains("jobId"));
}

}  // namespace
}  // namespace trovalex
