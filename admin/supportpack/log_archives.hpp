// Rotated log archives merged into one archive per log inside the bundle: every member of
// BASE.zip and BASE.zip.N (in that order) becomes BASE.I of BASE.full.zip, numbered on from
// the highest rotation still in the log folder; the source archives are then deleted, so the
// rotated logs leave the appliance only inside the bundle.
#pragma once

#include <functional>
#include <string>

namespace supportpack {

// Prints through `say`; failures are printed and the merge of the other logs goes on.
void merge_log_archives(const std::string &log_dir, const std::string &archive_dir, const std::string &target_dir,
                        const std::function<void(const std::string &, bool error)> &say);

}  // namespace supportpack
