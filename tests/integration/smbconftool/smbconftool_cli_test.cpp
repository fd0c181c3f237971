// smbconftool as a program, on the fixed paths inside the sandbox (/etc and /usr/local/bin are
// overlays): exit statuses, printed messages and usage, smb.conf replaced with its permission
// bits kept, and left byte for byte as it was whenever the tool fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_env.hpp"

namespace {

const std::string kConf = "/etc/samba/smb.conf";
const std::string kProps = "/usr/local/bin/kalvor/kvr_smb_conf.properties";
const std::string kShare = "/etc/kalvor/sharename.txt";

// Braces name the target and brackets the mode. {global} goes to [global], {ZRT} to the section
// named in the share name file, and {TEST} to [TEST]. [COMMON] applies in the modes tested,
// [LOCAL] is added for mode 1 and [AD] for mode 3.
const std::string kProperties =
    "{global}\n[COMMON]\nmin protocol = SMB2\n[LOCAL]\nsecurity = USER\n[AD]\nsecurity = ADS\n"
    "{ZRT}\n[COMMON]\nvfs objects = kalvor_mac\nkalvor:enable audit = yes\n{TEST}\n[COMMON]\nbrowseable = No\n";
// Built to show each effect of a merge: a comment and a [homes] section that are dropped, a
// protocol that is overridden, a share with an extra vfs object, and an empty [TEST].
const std::string kSmbConf =
    "# managed by the appliance\n[global]\n\tworkgroup = CORP\n\tmin protocol = NT1\n"
    "[Data Share]\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n[homes]\n\tpath = /home\n[TEST]\n";

struct Outcome {
  int status;
  std::string out;
};

class SmbConfTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox());
    kvtest::run({"mkdir", "-p", "/usr/local/bin/kalvor", "/etc/kalvor", "/etc/samba"});
    kvtest::write_file(kProps, kProperties);
    // The blanks around the name are deliberate: the tool must trim them to find [Data Share].
    kvtest::write_file(kShare, "  Data Share\n");
    kvtest::write_file(kConf, kSmbConf, 0640);
    ::chmod(kConf.c_str(), 0640);
  }

  Outcome tool(const std::vector<std::string> &args) {
    auto r = kvtest::run_split(kvtest::binary_dir() + "/admin/smbconftool/smbconftool", "smbconftool", args, dir_.path());
    return {r.status, r.out};
  }

  kvtest::TempDir dir_;
};

mode_t mode_of(const std::string &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

const std::string kUsage =
    "usage:\n   smbconftool [MODE] - authmode 0=AD, 1=LOCAL\n"
    "   smbconftool [-s SECTION] [-p PAIR] - set parameters to config (-p name=value)\n";

}  // namespace

TEST_F(SmbConfTool, MergeAndSetParametersReplaceTheFileKeepingItsMode) {
  Outcome o = tool({"1"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("update_samba_dict: key=min protocol is to be overridden will override with new value."),
            std::string::npos);
  // Mode 1 replaces NT1 by SMB2 and adds USER from [LOCAL]. The share gains "force user" at its
  // top and keeps full_audit, although the properties list kalvor_mac alone. The text ends without
  // a newline.
  EXPECT_EQ(kvtest::read_file(kConf),
            "[global]\n\tworkgroup = CORP\n\tmin protocol = SMB2\n\tsecurity = USER\n"
            "[Data Share]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n"
            "\tkalvor:enable audit = yes\n[TEST]\n\tbrowseable = No");
  EXPECT_EQ(mode_of(kConf), 0640u);

  // The parameters the domain join sets; a mode given as well selects the merge instead.
  o = tool({"-s", "global", "-p", "realm=CORP.EXAMPLE", "-p", "idmap config * : range=35000-1000000"});
  ASSERT_EQ(o.status, 0) << o.out;
  std::string text = kvtest::read_file(kConf);
  EXPECT_NE(text.find("\trealm = CORP.EXAMPLE\n\tidmap config * : range = 35000-1000000\n[Data Share]"), std::string::npos)
      << text;
  o = tool({"3", "-s", "global", "-p", "comment=never"});
  ASSERT_EQ(o.status, 0) << o.out;
  // "comment" does not appear, so the pair was ignored in favour of the merge. Mode 3 also removes
  // workgroup, realm and the idmap range from [global], and [TEST] now comes before the share.
  EXPECT_EQ(kvtest::read_file(kConf),
            "[global]\n\tmin protocol = SMB2\n\tsecurity = ADS\n[TEST]\n\tbrowseable = No\n"
            "[Data Share]\n\tforce user = root\n\tpath = /kalvor\n\tvfs objects = kalvor_mac full_audit\n"
            "\tkalvor:enable audit = yes");
  EXPECT_EQ(mode_of(kConf), 0640u);
}

TEST_F(SmbConfTool, FailuresLeaveSmbConfByteForByte) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string printed;  // a line of the output
    // Cases that give no text of their own start from kSmbConf.
    std::string conf = kSmbConf;
  };
  // In the cases with a bad second pair or a line break, workgroup=A comes first, so a partial
  // write would show. The last case is refused although kSmbConf contains [homes], in line with
  // the merge, which drops that section as well.
  const Case cases[] = {
      {"no TEST section", {"0"}, "update_samba_dict returns an error for TEST section",
       "[global]\n\tworkgroup = CORP\n[Data Share]\n\tpath = /kalvor\n"},
      {"unknown mode", {"9"}, "unknown mode received camnnot continue"},
      {"a mode out of any range", {"-99999999999999999999"}, "unknown mode received camnnot continue"},
      {"two equals signs", {"-s", "global", "-p", "workgroup=A", "-p", "a=b=c"}, "wrong parameters format"},
      {"a line break in a value", {"-s", "global", "-p", "workgroup=A\n[evil]\nguest ok"}, "refusing [global] 'workgroup'"},
      {"a section smb.conf does not have", {"-s", "homes", "-p", "path=/"}, "section [homes] not found in smb.conf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::write_file(kConf, c.conf, 0640);
    Outcome o = tool(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(c.printed), std::string::npos) << o.out;
    EXPECT_EQ(kvtest::read_file(kConf), c.conf);
  }

  // Missing inputs.
  ::unlink(kConf.c_str());
  Outcome o = tool({"1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("no such file can found\nparse_samba_config_file did not succeed will exit\n"), std::string::npos)
      << o.out;
  EXPECT_FALSE(kvtest::exists(kConf));
  kvtest::write_file(kConf, kSmbConf);
  // SetUp restores the three inputs in each round, so exactly one is absent when the tool runs.
  for (const std::string &missing : {kShare, kProps}) {
    SCOPED_TRACE(missing);
    SetUp();
    ::unlink(missing.c_str());
    o = tool({"1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(missing), std::string::npos) << o.out;
    EXPECT_EQ(kvtest::read_file(kConf), kSmbConf);
  }
  // A share name that would break its section line.
  SetUp();
  // Would produce the header "[data]]".
  kvtest::write_file(kShare, "data]\n");
  EXPECT_EQ(tool({"1"}).status, 1);
  EXPECT_EQ(kvtest::read_file(kConf), kSmbConf);
}

TEST_F(SmbConfTool, Usage) {
  // Covers no arguments, a section without a pair, a pair without a section, a mode that is not a
  // number, an unknown option and two modes. Each prints the usage and nothing else, with status
  // 1; --help prints the same text with status 0.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"-s", "global"}, {"-p", "a=b"}, {"one"}, {"--bogus"}, {"1", "2"}}) {
    Outcome o = tool(args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, kUsage);
  }
  Outcome o = tool({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kUsage);
  EXPECT_EQ(kvtest::read_file(kConf), kSmbConf);
}
