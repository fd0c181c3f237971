// smbconftool: merges the settings the appliance requires for its authentication mode into
// /etc/samba/smb.conf, or sets single parameters of one section. smb.conf is either replaced
// whole by a file Samba reads back as written, or left untouched.
#include <cstdlib>
#include <iostream>

#include "cli.hpp"
#include "file_ops.hpp"
#include "smb_conf.hpp"

namespace {

const char *const kSmbConf = "/etc/samba/smb.conf";
const char *const kProperties = "/usr/local/bin/kalvor/kvr_smb_conf.properties";
const char *const kShareNameFile = "/etc/kalvor/sharename.txt";

const char *const kUsage =
    "usage:\n"
    "   smbconftool [MODE] - authmode 0=AD, 1=LOCAL\n"
    "   smbconftool [-s SECTION] [-p PAIR] - set parameters to config (-p name=value)\n";

// Gives a number only when the whole text is one: "1" gives 1, while "1x" and an empty text give
// nothing.
std::optional<long> parse_mode(const std::string &text) {
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);  // out of range: LONG_MAX or LONG_MIN, an unknown mode
  if (*end != '\0') return std::nullopt;
  return n;
}

// An absent file is passed on as an empty optional, so the merging code can tell it from a file
// that exists but has no content.
std::optional<std::string> read_if_present(const std::string &path) {
  if (!common_utils::path_exists(path)) return std::nullopt;
  return common_utils::read_text_file(path);
}

void print(const std::vector<std::string> &lines) {
  for (const auto &l : lines) std::cout << l << '\n';
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"smbconftool"};
  // Called without arguments this removes CLI11's own help flag, so that -h can be declared below
  // and print the usage text.
  app.set_help_flag();
  bool help = false;
  std::string mode_text, section;
  std::vector<std::string> pairs;
  app.add_flag("-h,--help", help);
  app.add_option("mode", mode_text);
  app.add_option("-s", section);
  // Each -p takes exactly one value, so a following positional mode is not swallowed as another
  // pair. Several pairs need -p repeated.
  app.add_option("-p", pairs)->allow_extra_args(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &) {
    std::cout << kUsage;
    return 1;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  std::optional<long> mode = parse_mode(mode_text);
  const bool set_mode = !section.empty() && !pairs.empty();
  // A mode that is not a number is refused even next to a complete -s and -p. Without a mode both
  // options are required: "-s global" alone prints the usage. A valid mode wins, and -s and -p are
  // then ignored.
  if (!mode && (!mode_text.empty() || !set_mode)) {
    std::cout << kUsage;
    return 1;
  }

  // Declared outside the try block so that messages gathered before a failure can still be printed
  // by the handler.
  std::vector<std::string> printed;
  try {
    smbconf::Inputs in;
    in.share = common_utils::get_sharename(kShareNameFile);
    in.smb_conf = read_if_present(kSmbConf);
    std::string text;
    if (mode) {
      // Rejects numbers that parse but name no known mode, before the properties file is read.
      if (!smbconf::mode_info(*mode)) throw smbconf::ConfError("unknown mode received camnnot continue");
      in.properties = common_utils::read_text_file(kProperties);
      text = smbconf::merge_for_mode(in, *mode, printed);
    } else {
      text = smbconf::set_parameters(in, section, pairs, printed);
    }
    printed.push_back(std::string("writing ") + kSmbConf);
    print(printed);
    // The replacement comes last, so an exception while reading or merging leaves smb.conf as it
    // was.
    common_utils::replace_file_atomically(text, kSmbConf);
    return 0;
  } catch (const std::exception &e) {
    print(printed);
    std::cout << e.what() << '\n';
    return 1;
  }
}
