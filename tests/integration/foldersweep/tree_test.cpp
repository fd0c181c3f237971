// The decisions of foldersweep on their own (canonical names, the selection, the cleaned list,
// the answers) and its walk and deletion on real folders: NFC/NFD and case variants, hidden
// folders, symbolic links that lead out of the data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "data_tree.hpp"
#include "selection.hpp"
#include "test_env.hpp"

using namespace foldersweep;

namespace {

// The two spellings look alike but differ in bytes: the first ends in C3 A9 (5 bytes in all), the
// second in 65 CC 81 (6 bytes). Names read back from disk have to be compared with the spelling
// the folder was created in, here kNfd.
const std::string kNfc = "Caf\xC3\xA9";   // "Café", é precomposed
const std::string kNfd = "Cafe\xCC\x81";  // "Café", e + combining acute

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// The names are appended to root as they are, so they must start with a slash; mkdir -p makes the
// parents. A failed assertion leaves this helper but not the test that called it.
void mkdirs(const std::string &root, const std::vector<std::string> &folders) {
  for (const auto &f : folders) ASSERT_EQ(kvtest::run({"mkdir", "-p", root + f}), 0) << f;
}

const volatile std::sig_atomic_t kGo = 0;

}  // namespace

TEST(Foldersweep, CanonicalFormsAndSelectionVerdicts) {
  EXPECT_EQ(canonical(kNfd), canonical(kNfc));
  EXPECT_EQ(canonical("CAF\xC3\x89"), canonical(kNfc));  // upper-case É
  EXPECT_EQ(canonical("/Shared/Projects"), "/shared/projects");
  EXPECT_EQ(canonical("bad\xFF"), "bad\xFF");  // not UTF-8: kept as it is

  // The selection comes in mixed case, in the decomposed form and with a trailing slash, while the
  // lookups below spell the same folders differently, so both sides have to meet in the canonical
  // form.
  Selection s({"/shared/projects", "/Shared/" + kNfd + "/Menu/", "/Private/bob"});
  struct Case {
    const char *path;
    Selection::Verdict verdict;
  };
  using V = Selection::Verdict;
  // A selected folder is Keep, an ancestor of one is Descend, the rest is Remove. Matching goes by
  // whole components: /Shared/Projects2 begins with the text of /Shared/Projects and is still
  // Remove.
  for (const Case &c : {Case{"/Shared", V::Descend}, Case{"/Shared/Projects", V::Keep}, Case{"/Shared/Projects2", V::Remove},
                        Case{"/Shared/Caf\xC3\xA9", V::Descend}, Case{"/Shared/Caf\xC3\xA9/menu", V::Keep},
                        Case{"/Private", V::Descend}, Case{"/Private/alice", V::Remove}, Case{"/Private/bob", V::Keep},
                        Case{"/lost+found", V::Remove}}) {
    EXPECT_EQ(s.classify(canonical(c.path)), c.verdict) << c.path;
  }
  for (const char *bad : {"/Data/x", "Shared/x", "/SharedX", "/Shared/../etc", "/Shared//x", "/Private/./a", "", "/"}) {
    try {
      // One bad path refuses the whole selection even after a good one, and the message repeats
      // the path as it was given.
      Selection{{"/Shared/ok", bad}};
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Failure &e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid selected folder path: ") + bad);
    }
  }
}

TEST(Foldersweep, CleanListKeepsSharedAndPrivateAndReplacesTheTopFolders) {
  auto entries = [](const std::string &top) {
    return top == "/Shared" ? std::vector<std::string>{"a", "file.txt"} : std::vector<std::string>{"alice"};
  };
  // /lost+found, /SharedStuff and /Privateer/y lie outside the two top folders and drop out.
  // /Shared turns into a and file.txt, /Private into alice, and /Private/x passes through; the
  // order of the input is kept.
  EXPECT_EQ(clean_list({"/lost+found", "/Shared", "/Private/x", "/SharedStuff", "/Private", "/Privateer/y"}, entries),
            (std::vector<std::string>{"/Shared/a", "/Shared/file.txt", "/Private/x", "/Private/alice"}));
  EXPECT_EQ(answer_of("yes"), Answer::Yes);
  EXPECT_EQ(answer_of("no"), Answer::No);
  for (const char *again : {"yEs", "YES", "y", " yes", "yes ", "", "No"}) EXPECT_EQ(answer_of(again), Answer::Again) << again;
}

// The selection examples on a real tree: what is listed, and in which order.
TEST(Foldersweep, WalkListsWhatIsNeitherSelectedNorOnTheWay) {
  struct Case {
    const char *name;
    std::vector<std::string> selected;
    std::set<std::string> cleaned;
  };
  // In the first case /Private holds nothing selected, so the walk lists it whole and clean_list
  // puts its entries in its place, notes.txt included. In the second case the walk goes into
  // /Private because of bob and lists folders there, so notes.txt is absent.
  const Case cases[] = {
      {"one project selected",
       {"/Shared/Projects"},
       {"/Shared/Archive", "/Shared/" + kNfd, "/Private/alice", "/Private/bob", "/Private/notes.txt"}},
      {"other case and other normal form select the same folders",
       {"/shared/projects", "/SHARED/caf\xC3\xA9/menu", "/private/BOB"},
       {"/Shared/Archive", "/Shared/" + kNfd + "/Drinks", "/Private/alice"}},
      {"nothing selected: both top folders replaced by their entries",
       {},
       {"/Shared/Archive", "/Shared/Projects", "/Shared/" + kNfd, "/Private/alice", "/Private/bob", "/Private/notes.txt"}},
      {"whole Shared selected", {"/Shared"}, {"/Private/alice", "/Private/bob", "/Private/notes.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir root;
    // The hidden folders and /lost+found appear in no expected list. The accented folder is
    // created in the decomposed form, which the expected names repeat even when the selection uses
    // the other one.
    mkdirs(root.path(), {"/Shared/Projects/sub", "/Shared/Archive/old", "/Shared/" + kNfd + "/Menu", "/Shared/" + kNfd + "/Drinks",
                         "/Shared/.snapshots/1", "/Private/alice", "/Private/bob", "/Private/.trash", "/lost+found", "/.conf"});
    kvtest::write_file(root / "Private/notes.txt", "x");
    kvtest::write_file(root / "Shared/Projects/file", "x");
    // A link to a folder outside is not a folder of the tree: neither descended nor listed.
    ASSERT_EQ(::symlink("/etc", (root / "Shared/Projects/etc-link").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (root / "Shared/" + kNfd + "/Menu2").c_str()), 0);

    DataTree tree(root.path());
    Selection selection(c.selected);
    auto listed = tree.find_folders_to_remove(selection);
    auto cleaned = clean_list(listed, [&](const std::string &top) { return tree.entries(top); });
    EXPECT_EQ(as_set(cleaned), c.cleaned);
    // The set comparison hides a path that was listed twice; the count catches it.
    EXPECT_EQ(cleaned.size(), c.cleaned.size());
    // Walk order: a folder's own verdicts come before anything found below it.
    auto at = [&](const std::string &p) { return std::find(listed.begin(), listed.end(), p) - listed.begin(); };
    // A path that is absent gets the index listed.size(), so these comparisons also fail when the
    // left-hand folder was not listed at all.
    if (std::string(c.name) == "one project selected") {
      EXPECT_LT(at("/lost+found"), at("/Shared/Archive"));
      EXPECT_LT(at("/Private"), at("/Shared/Archive"));
    }
  }
}

TEST(Foldersweep, RemovalStaysInsideTheDataRoot) {
  kvtest::TempDir outside, root;
  mkdirs(outside.path(), {"/keep/deep"});
  kvtest::write_file(outside / "keep/deep/precious", "x");
  mkdirs(root.path(), {"/Shared/Archive/a/b", "/Shared/Linked", "/Private/alice"});
  kvtest::write_file(root / "Shared/Archive/a/b/file", "x");
  kvtest::write_file(root / "Shared/notes.txt", "x");
  // Links inside a folder being removed are removed as links; their targets stay.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "Shared/Archive/a/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (root / "Shared/Escape").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "Private/link").c_str()), 0);

  DataTree tree(root.path());
  using O = DataTree::Outcome;
  struct Case {
    std::string target;
    O outcome;
  };
  // The cases share one tree and depend on their order: the first removes Archive, so the second
  // finds it Missing. A link as the last component is NotAFolder, while a path that goes through a
  // link or through .. is Refused.
  for (const Case &c : {Case{"/Shared/Archive", O::Removed}, Case{"/Shared/Archive", O::Missing}, Case{"/Shared/notes.txt", O::NotAFolder},
                        Case{"/Shared/Escape", O::NotAFolder}, Case{"/Shared/Escape/deep", O::Refused},
                        Case{"/Private/link/keep", O::Refused}, Case{"/Shared/../../" + outside.path().substr(1), O::Refused},
                        Case{"/Private/ghost/x", O::Missing}, Case{"/", O::Refused}}) {
    auto r = tree.remove_folder(c.target, kGo);
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome)) << c.target << " " << r.error;
  }
  EXPECT_FALSE(kvtest::exists(root / "Shared/Archive"));
  EXPECT_TRUE(kvtest::exists(root / "Shared/notes.txt"));
  EXPECT_TRUE(kvtest::exists(root / "Shared/Escape"));
  EXPECT_EQ(kvtest::read_file(outside / "keep/deep/precious"), "x");

  // A set stop flag ends a removal between entries.
  const volatile std::sig_atomic_t stop = 1;
  auto r = tree.remove_folder("/Shared/Linked", stop);
  EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(O::Removed));  // empty: nothing to stop between
  // With an entry inside, the removal has a point at which the flag counts, so the flag that let
  // the empty folder go now gives Interrupted and the folder stays.
  mkdirs(root.path(), {"/Private/alice/x"});
  r = tree.remove_folder("/Private/alice", stop);
  EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(O::Interrupted));
  EXPECT_TRUE(kvtest::exists(root / "Private/alice"));
}
