// The registry database: one operation that opens the file, performs one mode and closes it.
#pragma once

#include <string>

#include "common/result.h"

namespace kovdb {

// Modes of Opendb.
inline constexpr int kReadRecord = 0;
inline constexpr int kStoreRecord = 1;
inline constexpr int kListKeys = 4;
inline constexpr int kReadSetting = 30;
inline constexpr int kStoreOptimal = 41;

// Opens `dbname` (created with bits 0600), performs mode `doupdate` on bucket
// `bkname` and closes it again. Stores take an exclusive lock; reads open the file
// read-only (a missing file reads as empty). A lock held elsewhere is waited for up
// to KOVA_REGISTRY_WAIT_SECONDS (default 30), then the call fails with SQLite's
// text and the cause.
//   1  store the record in `alginfo` (JSON) into bucket `bkname`; returns ""
//   4  the key list JSON {"KOVAALGOKEYS":[{"key1":"..."},...]}
//   30 the value stored under `bkname` in bucket `bkname` ("" when missing)
//   41 store `alginfo` as the entry "Optimal" of bucket `bkname`; returns ""
//   0 and any other code: the record of bucket `bkname` as indented JSON
//      ("" without error when the bucket is missing)
kova::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname,
                                 int doupdate, const std::string& alginfo = "");

}  // namespace kovdb
