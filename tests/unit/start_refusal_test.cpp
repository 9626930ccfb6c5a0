/*
 * Checks the text shown when the program refuses to start, in each interface language. A refusal
 * is built with fixed names, turned into a heading and a body, and searched for the facts and
 * commands a user needs to get on. Whole texts are compared for a few cases, the rest by
 * fragments, so translations can be reworded as long as paths, process numbers and commands stay
 * in.
 */
#include "app/start_refusal.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/languages.hpp"

namespace trovalex {
namespace {

using Kind = StartRefusal::Kind;

// Fills every text whatever the kind, so a body that leaves out a needed part cannot blame missing
// data. The program name comes only with a pid; it has 15 characters, the length at which Linux
// cuts process names.
StartRefusal refusal_of(Kind kind, long pid) {
  StartRefusal refusal;
  refusal.kind = kind;
  refusal.path = "/home/ana/.local/share/com.trovalex.desktop/instance.lock";
  refusal.folder = "/home/ana/.local/share/com.trovalex.desktop";
  refusal.owner = "root";
  refusal.user = "ana";
  refusal.pid = pid;
  refusal.program = pid > 0 ? "trovalex-deskto" : "";
  refusal.detail = "Permission denied";
  return refusal;
}

// Every language names what stands in the way of its case, and the way on where there is a command to give;
// a language the program has no texts in reads French.
TEST(StartRefusalText, EachLanguageNamesWhatStandsInTheWay) {
  struct Case {
    Kind kind;
    long pid;
    std::vector<std::string> named;  // what the body must hold
  };
  // OtherUser appears twice because the kill command is added only when a process is known. The
  // empty list for NotAnswering without a pid still goes through the general checks in the loop.
  const Case cases[] = {
      {Kind::FolderAtLock, 0, {"/home/ana/.local/share/com.trovalex.desktop/instance.lock"}},
      {Kind::OtherUser,
       0,
       {"/home/ana/.local/share/com.trovalex.desktop/instance.lock", "root",
        "sudo chown -R ana '/home/ana/.local/share/com.trovalex.desktop'"}},
      {Kind::OtherUser, 4321, {"root", "sudo chown -R ana", "kill 4321"}},
      {Kind::NotWritable, 0, {"/home/ana/.local/share/com.trovalex.desktop", "Permission denied"}},
      {Kind::NotAnswering, 4321, {"4321", "trovalex-deskto", "kill 4321"}},
      {Kind::NotAnswering, 0, {}},
      {Kind::NotEnding, 4321, {"4321", "kill 4321"}},
      {Kind::Other, 0, {"/home/ana/.local/share/com.trovalex.desktop/instance.lock", "Permission denied"}},
  };
  // Collects the headings of all cases. A language must use one heading for all its kinds and
  // share it with no other language, or the count at the end differs from the number of languages.
  std::set<std::string> headings;
  for (const std::string_view language : kInterfaceLanguages) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(static_cast<int>(c.kind)));
      const StartRefusalText text = start_refusal_text(refusal_of(c.kind, c.pid), language);
      EXPECT_NE(text.heading.find("Trovalex Desktop"), std::string::npos) << text.heading;
      for (const auto& part : c.named)
        EXPECT_NE(text.body.find(part), std::string::npos) << part << " not in: " << text.body;
      EXPECT_EQ(text.body.find('{'), std::string::npos) << "a placeholder left: " << text.body;
      // With no process known, a kill command would have no number to give.
      if (c.pid == 0) {
        EXPECT_EQ(text.body.find("kill"), std::string::npos) << text.body;
      }
      headings.insert(text.heading);
    }
  }
  EXPECT_EQ(headings.size(), kInterfaceLanguages.size()) << "a language shows another's heading";

  // "pt" stands for a language without texts; its body must equal the French one.
  const StartRefusal busy = refusal_of(Kind::NotAnswering, 4321);
  EXPECT_EQ(start_refusal_text(busy, "pt").body, start_refusal_text(busy, "fr").body);
  EXPECT_EQ(start_refusal_text(busy, "fr").heading, "Trovalex Desktop n'a pas pu démarrer");
  EXPECT_EQ(start_refusal_text(busy, "de").body,
            "Trovalex Desktop ist bereits geöffnet (Prozess 4321, trovalex-deskto), reagiert aber nicht.\n"
            "Warte einen Moment und starte es erneut; reagiert es weiterhin nicht, schließe es und starte "
            "Trovalex Desktop dann erneut.\nZum Beenden: kill 4321");

  // A process of another user is stopped through sudo; a reason with no file to name is said as it is.
  StartRefusal other = refusal_of(Kind::OtherUser, 4321);
  other.pid_of_other_user = true;
  EXPECT_NE(start_refusal_text(other, "en").body.find("To stop it: sudo kill 4321"), std::string::npos);
  StartRefusal bare;
  bare.detail = "HOME n'est pas défini";
  EXPECT_EQ(start_refusal_text(bare, "ja").body, "HOME n'est pas défini");
}

TEST(StartRefusalText, ShellQuotingKeepsAFolderWhole) {
  EXPECT_EQ(shell_quoted("/home/ana/my files"), "'/home/ana/my files'");
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added, and the text is opened again: o'neil becomes o'\''neil. "$x" stays as it is, since
  // the shell expands nothing between single quotes.
  EXPECT_EQ(shell_quoted("/home/o'neil/$x"), "'/home/o'\\''neil/$x'");
}

}  // namespace
}  // namespace trovalex
