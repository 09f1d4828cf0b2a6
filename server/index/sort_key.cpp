#include "index/sort_key.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <stdexcept>

namespace tamsel::player {

sort_collator::sort_collator() {
  UErrorCode status = U_ZERO_ERROR;
  collator_ = ucol_open("", &status);  // the root collation
  if (U_FAILURE(status) || collator_ == nullptr) {
    ucol_close(collator_);
    throw std::runtime_error(std::string("ICU collator: ") + u_errorName(status));
  }
  ucol_setStrength(collator_, UCOL_SECONDARY);
}

sort_collator::~sort_collator() {
  ucol_close(collator_);
}

std::string sort_collator::key(std::string_view text) {
  // ICU's lengths are int32_t: a name beyond 1 MiB is keyed by its start
  // (tags are far shorter; this only bounds the work).
  constexpr size_t kMaxBytes = size_t{1} << 20;
  if (text.size() > kMaxBytes) text = text.substr(0, kMaxBytes);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // UTF-16 needs at most one unit per UTF-8 byte.
  utf16_.resize(text.size() + 1);
  u_strFromUTF8WithSub(utf16_.data(), static_cast<int32_t>(utf16_.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) length = 0;
  std::string key(static_cast<size_t>(length) * 3 + 16, '\0');
  for (;;) {
    const int32_t needed =
        ucol_getSortKey(collator_, utf16_.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                        static_cast<int32_t>(key.size()));
    if (needed <= 0) return std::string();
    if (static_cast<size_t>(needed) <= key.size()) {
      key.resize(static_cast<size_t>(needed) - 1);  // without the terminating zero byte
      return key;
    }
    key.resize(static_cast<size_t>(needed));
  }
}

std::string sort_collator::version() const {
  UVersionInfo info;
  ucol_getVersion(collator_, info);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(info, text);
  return std::string("icu-root-secondary-") + text;
}

}  // namespace tamsel::player
