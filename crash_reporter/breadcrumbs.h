#pragma once

// The trail of the last 100 events before a crash, kept in memory and in the
// execution's breadcrumb file, which is rewritten after every change (through
// a temporary file and a rename, so a crash mid-write leaves the previous
// trail). All operations are serialized by the store's own lock.

#include <string>
#include <string_view>

#include <json/json.h>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace hvcr {

enum BreadcrumbType : int {
  kUserDefined = 0,
  kHandledException = 1,
  kCrash = 2,
  kReporterEvent = 3,
};

class BreadcrumbStore {
 public:
  static constexpr int kCapacity = 100;

  // Empties the list (a list never filled stays null) and saves it.
  bool Clear();
  // Appends an entry, dropping the oldest beyond the capacity, and saves.
  // The entry stays in memory whatever the save does. The text is taken
  // through ToUtf8.
  bool Add(std::string_view text, BreadcrumbType type, const std::string& time);
  // The same for a wide text (an invalid one is stored as "").
  bool Add(std::u16string_view text, BreadcrumbType type, const std::string& time);
  // Reads a breadcrumb file and makes it the store's file. False when it
  // cannot be read (the store then holds an empty list for that file); a file
  // that does not parse as a list counts as an empty list too (debug line),
  // so one missing or damaged file never stops a report.
  bool Load(const std::string& path);
  void set_file_path(const std::string& path);
  // A copy of the list for a document (null when never filled).
  Json::Value Copy() const;
  int count() const;

 private:
  bool AddUtf8(const std::string& text, BreadcrumbType type, const std::string& time);
  bool SaveLocked() RTC_REQUIRES(mutex_);

  mutable vesk::platform::Mutex mutex_;
  int count_ RTC_GUARDED_BY(mutex_) = 0;
  Json::Value list_ RTC_GUARDED_BY(mutex_);
  std::string file_path_ RTC_GUARDED_BY(mutex_);
};

}  // namespace hvcr
