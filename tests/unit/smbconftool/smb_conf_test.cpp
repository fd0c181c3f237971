// The merge and the parameter setting on texts: a table of merges per mode against exact
// expected files, each of which the real testparm must load and read back as written; readers'
// edge cases; refusals of input that would inject lines; and a property test over random inputs.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "samba_view.hpp"
#include "smb_conf.hpp"
#include "test_env.hpp"

using namespace smbconf;
using smbconf_test::differences;

namespace {

// Shaped like the properties file the appliance ships.
const std::string kProperties = R"(# required Samba settings per authentication mode
{global}
ignored before any block = x
[COMMON]
min protocol = SMB2
restrict anonymous = 2
max log size = 1
server string = Kalvor appliance
[AD]
security = ADS
kerberos method = secrets only
[LOCAL]
security = USER
map to guest = Bad User

{ZRT}
[COMMON]
path = /kalvor
vfs objects = kalvor_mac
kalvor:enable audit = yes
read only = No
[LOCAL]
force group = users

{test}
[COMMON]
path = /kalvor/test
browseable = No
comment =
)";

// An administrator's file that disagrees with the properties on purpose: "min protocol" and "max
// log size" differ from the required values, "vfs objects" has an extra module and "read only" is
// the opposite. The commented-out [data] header must not open a section, and [homes] is one the
// merge doesn't carry over.
const std::string kSmbConf = R"(# appliance configuration
[global]
	workgroup = CORP
	min protocol = NT1
	max log size = 3
; [data] comes next
[data]
	path = /kalvor
	vfs objects = kalvor_mac full_audit
	read only = Yes
[homes]
	browseable = No
[TEST]
	path = /kalvor/test
)";

// Modes 0 and 1 merge for AD and LOCAL, 2 and 3 switch to LOCAL and AD; other modes are refused.
struct MergeCase {
  const char *name;
  long mode;
  std::string props, conf;
  std::string expected;  // empty: the merge fails
};

// The share is called "data" throughout, so the {ZRT} blocks of the properties end up in [data].
// The printed messages are dropped here; MessagesOfTheSteps looks at them.
std::string merge(const MergeCase &c) {
  std::vector<std::string> printed;
  return merge_for_mode({c.conf, c.props, "data"}, c.mode, printed);
}

}  // namespace

TEST(SmbConfMerge, TableOfMerges) {
  // The first and third cases show the difference between merging and switching. In mode 1 "min
  // protocol" goes from NT1 to SMB2, but the administrator's "max log size = 3" and "read only =
  // Yes" stay. In mode 2 the same input gives 1 and No, the workgroup is gone, and the share keeps
  // just its "vfs objects". A switch also writes the share last. The expected texts end without a
  // line break.
  const MergeCase cases[] = {
      {"LOCAL: override keys replaced, the administrator's other values and vfs objects kept, [homes] and "
       "comments gone, force user root for the share",
       1, kProperties, kSmbConf,
       "[global]\n\tworkgroup = CORP\n\tmin protocol = SMB2\n\tmax log size = 3\n\trestrict anonymous = 2\n"
       "\tserver string = Kalvor appliance\n\tsecurity = USER\n\tmap to guest = Bad User\n"
       "[data]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n\tread only = Yes\n"
       "\tkalvor:enable audit = yes\n\tforce group = users\n"
       "[TEST]\n\tpath = /kalvor/test\n\tbrowseable = No\n\tcomment = "},
      {"AD: only the AD and COMMON blocks apply", 0, kProperties, kSmbConf,
       "[global]\n\tworkgroup = CORP\n\tmin protocol = SMB2\n\tmax log size = 3\n\trestrict anonymous = 2\n"
       "\tserver string = Kalvor appliance\n\tsecurity = ADS\n\tkerberos method = secrets only\n"
       "[data]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n\tread only = Yes\n"
       "\tkalvor:enable audit = yes\n"
       "[TEST]\n\tpath = /kalvor/test\n\tbrowseable = No\n\tcomment = "},
      {"switch to LOCAL: global and TEST rebuilt from the properties alone, the share keeps its preserve keys only",
       2, kProperties, kSmbConf,
       "[global]\n\tmin protocol = SMB2\n\trestrict anonymous = 2\n\tmax log size = 1\n\tserver string = Kalvor appliance\n"
       "\tsecurity = USER\n\tmap to guest = Bad User\n"
       "[TEST]\n\tpath = /kalvor/test\n\tbrowseable = No\n\tcomment = \n"
       "[data]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n\tread only = No\n"
       "\tkalvor:enable audit = yes\n\tforce group = users"},
      {"switch to AD", 3, kProperties, kSmbConf,
       "[global]\n\tmin protocol = SMB2\n\trestrict anonymous = 2\n\tmax log size = 1\n\tserver string = Kalvor appliance\n"
       "\tsecurity = ADS\n\tkerberos method = secrets only\n"
       "[TEST]\n\tpath = /kalvor/test\n\tbrowseable = No\n\tcomment = \n"
       "[data]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n\tread only = No\n"
       "\tkalvor:enable audit = yes"},
      {"untrusted domains hide every force user, the share's default included; an empty force user is replaced",
       1, "{global}\n[COMMON]\nallow trusted domains = no\n{ZRT}\n[LOCAL]\ncomment = data\n{TEST}\n[LOCAL]\nforce user = nobody\n",
       "[global]\n[data]\nforce user =\n[TEST]\n",
       "[global]\n\tallow trusted domains = no\n[data]\n#\tforce user = root\n\tcomment = data\n"
       "[TEST]\n#\tforce user = nobody"},
      {"without a switch the first block that names a key decides it, the last for an override key", 1,
       "{global}\n[COMMON]\nmax log size = 1\nmin protocol = NT1\n[LOCAL]\nmax log size = 2\nmin protocol = SMB3\n"
       "{ZRT}\n[COMMON]\ncomment = x\n{TEST}\n[COMMON]\ncomment = t\n",
       "[global]\n\tworkgroup = W\n[data]\n[TEST]\n\tpath = /t\n",
       // An empty section takes the required values as a switch does: the last block decides.
       "[global]\n\tworkgroup = W\n\tmax log size = 1\n\tmin protocol = SMB3\n[data]\n\tforce user = root\n\tcomment = x\n"
       "[TEST]\n\tpath = /t\n\tcomment = t"},
      {"with a switch a preserve key set by an earlier block stays; every other key takes the last block's value",
       3,
       "{global}\n[COMMON]\nmax log size = 1\n{ZRT}\n[COMMON]\nforce group = users\ncomment = common\n"
       "[AD]\nforce group = domain users\ncomment = ad\n{TEST}\n[AD]\ncomment = t\n",
       "[data]\n\tforce group = staff\n\tcomment = old\n[global]\n\tworkgroup = W\n",
       "[global]\n\tmax log size = 1\n[TEST]\n\tcomment = t\n[data]\n\tforce user = root\n\tforce group = staff\n"
       "\tcomment = ad"},
      {"a section that stands twice keeps its first place and its last settings", 1,
       "{global}\n[COMMON]\nmax log size = 1\n{ZRT}\n[COMMON]\ncomment = c\n{TEST}\n[COMMON]\ncomment = t\n",
       "[TEST]\n\tpath = /a\n[global]\n\tworkgroup = A\n\tworkgroup = B\n[data]\n\tpath = /d\n[TEST]\n\tread only = No\n",
       "[global]\n\tworkgroup = B\n\tmax log size = 1\n[TEST]\n\tread only = No\n\tcomment = t\n"
       "[data]\n\tforce user = root\n\tpath = /d\n\tcomment = c"},
      {"smb.conf without a TEST section", 0, kProperties, "[global]\n\tworkgroup = W\n[data]\n\tpath = /kalvor\n", ""},
      {"a switch without the share's section", 2, kProperties, "[global]\n\tworkgroup = W\n[TEST]\n", ""},
      {"a properties section with no block", 1, "{global}\n[COMMON]\nmax log size = 1\n{ZRT}\ncomment = x\n{TEST}\n[COMMON]\n",
       kSmbConf, ""},
      {"a properties section missing", 1, "{global}\n[COMMON]\nmax log size = 1\n{ZRT}\n[COMMON]\ncomment = x\n", kSmbConf, ""},
      {"unknown mode", 4, kProperties, kSmbConf, ""},
      {"a required value that would start a new section", 1,
       "{global}\n[COMMON]\n[homes] = x\n{ZRT}\n[COMMON]\ncomment = x\n{TEST}\n[COMMON]\ncomment = t\n", kSmbConf, ""},
      {"a required value whose backslash would swallow the next line", 1,
       "{global}\n[COMMON]\nserver string = a\\\n{ZRT}\n[COMMON]\ncomment = x\n{TEST}\n[COMMON]\ncomment = t\n", kSmbConf, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      // A refusal must be a ConfError; another exception type fails the case.
      EXPECT_THROW(merge(c), ConfError);
      continue;
    }
    std::string out = merge(c);
    EXPECT_EQ(out, c.expected);
    // The exact text alone would not prove that Samba understands it, so the result also goes
    // through testparm and must be read back with the same values.
    EXPECT_EQ(differences(out), "");
    // Hiding is done with a "#" before the line, so the text still contains the words "force user"
    // and only Samba's own view can tell that they have no effect.
    if (out.find("#\tforce user") != std::string::npos) {
      // Samba must not see a hidden force user.
      smbconf_test::View shown;
      ASSERT_TRUE(smbconf_test::testparm_loads(out, shown, nullptr));
      for (auto &[section, settings] : shown) {
        // The full printout may list the parameter with an empty value or leave it out; both mean
        // that no user is forced.
        EXPECT_EQ(settings.count("force user") ? settings.at("force user") : "", "") << section;
      }
    }
  }
}

TEST(SmbConfMerge, MessagesOfTheSteps) {
  std::vector<std::string> printed;
  // kSmbConf has NT1 where the properties require SMB2, so this merge has to announce an override.
  merge_for_mode({kSmbConf, kProperties, "data"}, 1, printed);
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "update_samba_dict: key=min protocol is to be overridden will override with new value."),
            printed.end());
  // A conf of nullopt stands for a file that isn't there, which differs from an empty text. An
  // empty printed_before means that the messages are not checked.
  struct Case {
    std::optional<std::string> conf;
    std::string props;
    long mode;
    std::string message, printed_before;
  };
  // One failure per step: no smb.conf, properties without {ZRT}, an smb.conf without [TEST], and a
  // mode outside the known ones. The second has its {global} section, so the error must name ZRT
  // as the first one missing.
  const Case cases[] = {
      {std::nullopt, kProperties, 1, "parse_samba_config_file did not succeed will exit", "no such file can found"},
      {kSmbConf, "{global}\n[AD]\nx = 1\n", 0, "read_section_from_properties_file did not succeed for ZRT will exit", ""},
      {"[global]\n[data]\n", kProperties, 1, "update_samba_dict returns an error for TEST section", ""},
      {kSmbConf, kProperties, -1, "unknown mode received camnnot continue", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // Emptied for each case, so that a line from an earlier merge can't satisfy the search below.
    printed.clear();
    try {
      merge_for_mode({c.conf, c.props, "data"}, c.mode, printed);
      ADD_FAILURE() << "no error";
    } catch (const ConfError &e) {
      EXPECT_EQ(e.what(), c.message);
    }
    if (!c.printed_before.empty()) {
      // The messages are collected in the caller's vector, so those written before the exception
      // are still there after it.
      EXPECT_NE(std::find(printed.begin(), printed.end(), c.printed_before), printed.end());
    }
  }
}

TEST(SmbConfSetParameters, JoinPairsAndRefusals) {
  const std::string conf = "[global]\n\tworkgroup = OLD\n\tsecurity = user\n[data]\n\tforce user = alice\n[TEST]\n";
  std::vector<std::string> printed;
  // A known key keeps its place and takes the new value, and new keys follow in the order given.
  // Here workgroup and security stay first and second although security comes last in the call.
  // The idmap key shows that colons, stars and blanks belong to the key, since only "=" separates.
  std::string out = set_parameters({conf, "", "data"}, "global",
                                   {"workgroup=CORP", "realm=CORP.EXAMPLE", "idmap config * : range=35000-1000000",
                                    "kerberos method=secrets only", "security=ads"},
                                   printed);
  // The share keeps "force user = alice": setting parameters in one section leaves the others
  // alone and adds no "force user = root" as the merge does.
  EXPECT_EQ(out,
            "[global]\n\tworkgroup = CORP\n\tsecurity = ads\n\trealm = CORP.EXAMPLE\n"
            "\tidmap config * : range = 35000-1000000\n\tkerberos method = secrets only\n"
            "[data]\n\tforce user = alice\n[TEST]");
  EXPECT_EQ(differences(out), "");

  // An empty message accepts whatever text the ConfError carries.
  struct Refusal {
    const char *name;
    std::string section;
    std::vector<std::string> pairs;
    std::string message;
  };
  // In the first row a good pair stands before the bad one, and the call as a whole still fails.
  // The last row has a blank after the backslash, which must not hide it: once trailing blanks are
  // trimmed the backslash would end the line and join the next one to it.
  const Refusal refusals[] = {
      {"two equals signs", "global", {"workgroup=A", "a=b=c"}, "wrong parameters format"},
      {"no equals sign", "global", {"workgroup"}, "wrong parameters format"},
      {"a section not in smb.conf", "homes", {"path=/x"}, "section [homes] not found in smb.conf"},
      {"a line break in a value", "global", {"workgroup=A\n[evil]"}, ""},
      {"a carriage return in a key", "global", {"a\rb=1"}, ""},
      {"a key that opens a section", "data", {"[evil] path=/"}, ""},
      {"a key that is a comment", "data", {"#x=1"}, ""},
      {"an empty key", "data", {" =1"}, ""},
      {"a trailing backslash", "data", {"comment=a\\ "}, ""},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      // Each row starts from the same unchanged conf, so no row depends on the one before.
      set_parameters({conf, "", "data"}, r.section, r.pairs, printed);
      ADD_FAILURE() << "accepted";
    } catch (const ConfError &e) {
      if (!r.message.empty()) {
        EXPECT_EQ(e.what(), r.message);
      }
    }
  }
}

TEST(SmbConfReaders, PropertiesAndSmbConf) {
  // Section names without regard to case; settings before the first block ignored; "=" in values;
  // a block that stands twice keeps its last occurrence.
  auto zrt = read_properties_section(
      "{Global}\n[COMMON]\na = 1\n{zrt}\nb = 0\n[AD]\n  key with blanks  =  v=w  \nempty =\nno equals sign\n"
      "[COMMON]\nc = 1\n[AD]\nd = 2\n{TEST}\n[AD]\ne = 3\n",
      "ZRT");
  ASSERT_EQ(zrt.size(), 2u);
  // AD stays in front of COMMON because a repeated block keeps its first place, though not its
  // first contents. Moved to its last place it would come second.
  EXPECT_EQ(zrt.begin()->first, "AD");
  Settings ad;
  ad.set("d", "2");
  // Only "d" is left: the settings of the first [AD] are dropped, not merged, "b" stood before any
  // block, and "e" belongs to {TEST}.
  EXPECT_EQ(*zrt.find("AD"), ad);
  // A section that isn't there gives an empty result instead of an exception; refusing it is left
  // to the merge.
  EXPECT_TRUE(read_properties_section("{global}\n[AD]\n", "TEST").empty());

  // Only the handled sections, exact names; comments, blank lines and ";" lines skipped.
  auto conf = parse_samba_config("[Global]\n\ta = 1\n[global]\n  # c\n ; d\n\n\tb = x = y\n\tb = 2\n[data ]\n\tc = 3\n",
                                 {"global", "data", "TEST"});
  // "[Global]" and "[data ]" are not the handled names, so their settings are lost and don't leak
  // into a neighbouring section.
  ASSERT_EQ(conf.size(), 1u);
  Settings g;
  // The line "b = x = y" was read first, with "x = y" as its value, and then replaced by the later
  // "b = 2".
  g.set("b", "2");
  EXPECT_EQ(*conf.find("global"), g);
}

TEST(SmbConfRender, ShareNamesThatWouldBreakTheSectionLine) {
  // A bracket or line break would end or split the header line, and an empty name leaves nothing
  // between the brackets. "global" and "Test" would collide with sections the merge writes itself,
  // whatever their case.
  for (const std::string bad : {"", "da]ta", "[data", "data\nx", "global", "Test"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(check_share_name(bad), ConfError);
  }
  // A blank inside the name is fine.
  EXPECT_NO_THROW(check_share_name("Kalvor Data"));
}

// Random properties and smb.conf texts, hostile characters included: the merge and the parameter
// setting either refuse, or give a file that testparm loads and reads exactly as it is written.
namespace {

// "comment" and "Comment" are one parameter to Samba, so random files also contain the same key in
// two spellings.
const std::vector<std::string> kKeys = {"comment", "path", "force user", "force group", "kalvor:enable audit",
                                        "fruit:metadata", "Comment", "kalvor:note"};
// Written unchanged, these would open a section, turn the setting into a comment, leave it without
// a name or break the line.
const std::vector<std::string> kHostileKeys = {"[homes", "#hidden", ";hidden", "", " padded key ", "a\nb", "comment\r"};

rc::Gen<std::string> key_gen() {
  // About one key in seven is hostile. With more of them nearly every run would end in a refusal
  // and few files would reach testparm.
  return rc::gen::weightedOneOf<std::string>({{6, rc::gen::elementOf(kKeys)}, {1, rc::gen::elementOf(kHostileKeys)}});
}
// Parameters that take a fixed set of words. Free text from value_gen would be invalid for them,
// so each key brings its own values.
const std::vector<std::pair<std::string, std::vector<std::string>>> kEnumKeys = {
    {"min protocol", {"SMB2", "SMB3", "NT1"}},
    {"restrict anonymous", {"0", "2"}},
    {"read only", {"yes", "No"}},
    {"allow trusted domains", {"no", "yes"}},
    {"server signing", {"if_required", "required"}}};

// Eight values in ten get no tail; the others end in a backslash, half of those with blanks after
// it. The body can hold line breaks, quotes and brackets as well.
rc::Gen<std::string> value_gen() {
  // Mostly plain text; the characters that mean something to Samba's parser now and then, and
  // a backslash where it would continue the line.
  return rc::gen::apply(
      [](const std::string &body, const std::string &tail) { return body + tail; },
      rc::gen::container<std::string>(rc::gen::weightedElement<char>(
          {{8, 'a'}, {4, 'Z'}, {4, '0'}, {6, ' '}, {2, '\t'}, {2, '/'}, {2, '.'}, {1, '='}, {1, '#'}, {1, ';'},
           {1, '['}, {1, ']'}, {1, '\\'}, {1, '"'}, {1, '\n'}, {1, '\r'}})),
      rc::gen::weightedElement<std::string>({{8, ""}, {1, "\\"}, {1, "\\ \t"}}));
}

// Half of the settings pair a free key with free text, the other half take a key from kEnumKeys
// together with one of its words.
rc::Gen<std::string> setting_gen() {
  return rc::gen::oneOf(
      rc::gen::apply([](const std::string &k, const std::string &v) { return k + " = " + v; },
                     key_gen(), value_gen()),
      rc::gen::mapcat(rc::gen::elementOf(kEnumKeys), [](const auto &kv) {
        // The key is copied into the inner function because the generator runs later, when the
        // reference to the chosen pair may no longer be valid.
        return rc::gen::map(rc::gen::elementOf(kv.second), [k = kv.first](const std::string &v) { return k + " = " + v; });
      }));
}

// Lines of a file: headers from `headers`, settings, and noise.
rc::Gen<std::string> text_gen(std::vector<std::string> headers) {
  // setting_gen stands three times among five choices, so about three lines in five are settings,
  // one is a header and one is noise.
  auto line = rc::gen::oneOf(rc::gen::elementOf(headers), setting_gen(), setting_gen(), setting_gen(),
                             rc::gen::element<std::string>("", "# comment", "no equals sign", "  "));
  return rc::gen::map(rc::gen::container<std::vector<std::string>>(line), [](const std::vector<std::string> &lines) {
    std::string t;
    for (const auto &l : lines) t += l + "\n";
    return t;
  });
}

// [COMMON] is listed twice to come up more often. "{Test}" repeats a section in another case, and
// [OTHER] is a block that belongs to no mode.
const std::vector<std::string> kPropHeaders = {"{global}", "{ZRT}", "{TEST}", "{Test}", "[AD]", "[LOCAL]", "[COMMON]",
                                               "[COMMON]", "[OTHER]"};
// [data] and [TEST] are doubled, so files with repeated sections are frequent.
const std::vector<std::string> kConfHeaders = {"[global]", "[data]", "[TEST]", "[homes]", "[data]", "[TEST]"};

// Shared by both properties. A ConfError counts as a correct outcome, while another exception
// escapes and fails the run. A returned text must be read by Samba exactly as it states its
// settings.
void check_outcome(const std::function<std::string()> &action) {
  std::string out;
  try {
    out = action();
  } catch (const ConfError &) {
    // RC_SUCCEED ends the run by throwing, so the lines below are reached only with a written
    // file.
    RC_SUCCEED("refused");
  }
  // The tag shows in the statistics how many runs got as far as writing, since a property that
  // always refused would pass too.
  RC_TAG("written");
  std::string diff = differences(out);
  if (!diff.empty()) RC_FAIL(diff + "\n--- file:\n" + out);
}

}  // namespace

RC_GTEST_PROP(SmbConfProperty, MergeRefusesOrSambaReadsItAsWritten, ()) {
  // Base files that hold the three sections, so that most runs get as far as writing.
  std::string props = "{global}\n[COMMON]\n{ZRT}\n[COMMON]\n{TEST}\n[COMMON]\n" + *text_gen(kPropHeaders);
  std::string conf = "[global]\n[data]\n[TEST]\n" + *text_gen(kConfHeaders);
  // The upper bound is exclusive: modes 0 to 4, of which 4 is unknown and must be refused.
  long mode = *rc::gen::inRange(0, 5);
  check_outcome([&] {
    std::vector<std::string> printed;
    return merge_for_mode({conf, props, "data"}, mode, printed);
  });
}

RC_GTEST_PROP(SmbConfProperty, ParameterSettingRefusesOrSambaReadsItAsWritten, ()) {
  std::string conf = "[global]\n[data]\n[TEST]\n" + *text_gen(kConfHeaders);
  // One run in ten names [homes], which the base text doesn't have.
  std::string section = *rc::gen::weightedElement<std::string>({{3, "global"}, {3, "data"}, {3, "TEST"}, {1, "homes"}});
  // One to three pairs, again with an exclusive upper bound.
  size_t count = *rc::gen::inRange<size_t>(1, 4);
  // Turns "key = value" into the "key=value" form of a call. The separator is always present
  // because setting_gen puts it in, so find can't fail. A further "=" in the value stays and makes
  // the pair one to refuse.
  auto pairs = *rc::gen::container<std::vector<std::string>>(
      count, rc::gen::map(setting_gen(), [](std::string s) { return s.replace(s.find(" = "), 3, "="); }));
  check_outcome([&] {
    std::vector<std::string> printed;
    return set_parameters({conf, "", "data"}, section, pairs, printed);
  });
}
