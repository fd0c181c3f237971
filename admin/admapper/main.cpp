// admapper: maps Active Directory users of the appliance to cloud users by writing the mapping
// rows straight into the appliance's two mapping databases, then asks the appliance's local web
// service to recompute all permissions.
#include <iostream>

#include "cli.hpp"
#include "file_ops.hpp"
#include "crypto_settings.hpp"
#include "plan.hpp"
#include "services.hpp"
#include "sqlite_db.hpp"
#include "terminal.hpp"

using namespace admapper;
using common_utils::Database;
using common_utils::DbValue;

namespace {

// Flushed line by line so the operator sees progress while the next command or request is still
// running.
void say(const std::string &line) { std::cout << line << '\n' << std::flush; }

// Ordinary answers are stripped of surrounding blanks, but a password is returned exactly as
// typed, since blanks may belong to it. An ended input throws Failure, which main turns into a
// message and exit status 1.
std::string ask(const std::string &prompt, bool secret = false) {
  auto answer = secret ? common_utils::ask_password(prompt) : common_utils::ask(prompt);
  if (!answer) throw Failure("No answer: the input ended.");
  return secret ? *answer : common_utils::strip(*answer);
}

struct Answers {
  CloudDirectory cloud;
  std::string netbios, fqdn;
  Pairs pairs;
};

// The mapping text is parsed as soon as it is typed, so a malformed pair ends the run before
// winbind or the cloud is asked. The NetBIOS name and cloud domain are checked later, when
// winbind_uid and user_id use them.
Answers ask_questions() {
  Answers a;
  a.cloud.domain = ask("Kalvor Cloud Domain FQDN (ie. mycompany.kalvor.example): ");
  a.cloud.admin = ask("Kalvor Admin User: ");
  a.cloud.password = ask("Kalvor Admin Password: ", true);
  a.netbios = ask("AD NetBIOS Name: ");
  a.fqdn = ask("AD Domain FQDN: ");
  a.pairs = parse_user_mapping(ask("User Mapping (ie. local_user1:cloud_user1,local_user2:cloud_user2): "));
  return a;
}

// Statements for one database, with the rows they will overwrite.
struct Plan {
  std::vector<Statement> statements;
  // Used only for the overwrite message in run(); run_plan does not read it.
  std::vector<std::vector<DbValue>> existing;
};

void run_plan(Database &db, const Plan &plan) {
  say("Updating " + repr(db.path()));
  say("Running SQL command: " + repr(plan.statements));
  // One transaction per database: commit is reached only after the last statement succeeded, and
  // an exception from exec skips it.
  common_utils::Transaction tx(db);
  for (const Statement &s : plan.statements) db.exec(s.sql, s.params);
  tx.commit();
}

// Works in two phases: all lookups first, then the writes. A Failure from winbind_uid or user_id
// therefore ends the run with both databases unchanged, while a cloud user the directory does not
// list only loses its own pair.
int run() {
  auto path = data_path();
  if (!path) {
    say("Cannot find an kalvor data path");
    return 1;
  }
  // Read before anything is asked or written: without it the run could not finish.
  const std::string service_password = secure_storage::service_account_default_password();
  Answers a = ask_questions();
  say("Parsed user mapping (AD -> Cloud): " + repr(a.pairs));

  Database sync_db(*path + "/sync_mapping.db"), web_db(*path + "/web_mapping.db");
  Plan sync, web;
  for (const auto &[local, cloud_user] : a.pairs) {
    // With winbind ID 10001 the sync row is looked up by 10001 and the web row by 10001 together
    // with the uid "L_10001".
    DomainUser u{local, a.netbios, a.fqdn, winbind_uid(a.netbios, local)};
    auto cloud_id = a.cloud.user_id(cloud_user);
    if (!cloud_id) {
      say("Failed to get uid for cloud user " + cloud_user);
      say("Could not uid for cloud user " + repr(cloud_user) + ". Skipping ...");
      continue;
    }
    std::vector<std::vector<DbValue>> rows;
    try {
      rows = sync_db.query("SELECT * FROM user_mapping WHERE local_id = ?", {u.local_id});
    } catch (const common_utils::DbError &) {
      say("Failed to query for existing sync mapping for local_id=" + std::to_string(u.local_id));
      rows.clear();
    }
    sync.existing.insert(sync.existing.end(), rows.begin(), rows.end());
    // Whether a row was found decides here between UPDATE and INSERT; nothing is written until
    // run_plan.
    sync.statements.push_back(sync_statement(u, *cloud_id, cloud_user, !rows.empty()));

    try {
      rows = web_db.query("SELECT * FROM user_mapping WHERE local_id = ? AND uid = ?", {u.local_id, u.web_uid()});
    } catch (const common_utils::DbError &) {
      say("Failed to query for existing web mapping for local_id=" + std::to_string(u.local_id));
      rows.clear();
    }
    web.existing.insert(web.existing.end(), rows.begin(), rows.end());
    web.statements.push_back(web_statement(u, *cloud_id, cloud_user, !rows.empty()));
  }
  if (!sync.existing.empty() || !web.existing.empty()) {
    say("The following are existing sync mappings that will be overwritten: " + repr(sync.existing));
    say("The following are existing web mappings that will be overwritten: " + repr(web.existing));
  }
  run_plan(sync_db, sync);
  run_plan(web_db, web);
  // Comes after both commits, so the web service recomputes from the new rows. It is also asked
  // when every pair was skipped and the plans are empty.
  reset_all_permissions(service_password);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Maps Active Directory users of the appliance to cloud users in its mapping databases."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  try {
    return run();
  } catch (const std::exception &e) {
    say(e.what());
    return 1;
  }
}
