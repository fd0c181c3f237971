// What the readers' side of the map tables shares with the loader's side: the semaphore set's
// key and its creation.
#pragma once

#include <sys/types.h>

namespace kv::permtables {

// Who the messages speak for: the messenger owns the set and the tables.
inline constexpr const char *k_who = "kalvor_messenger";

inline bool valid_index(int index) { return index == 0 || index == 1; }

// One value of the set whose identifier the process holds, or -1.
int read_sem(int semnum);

// ftok of the set; logs and returns -1 when the key cannot be made.
key_t sem_key();

// Creates (or reuses) the set and sets both values to 0. Returns the id or -1; *step tells
// which call failed (1 create, 2 set).
int create_and_reset(key_t key, int *step);

}  // namespace kv::permtables
