#include "index/sort_key.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdlib>
#include <stdexcept>

namespace tamsel::player {
namespace {

// ICU's lengths are int32_t: a text beyond 1 MiB is taken by its start
// (tags are far shorter; this only bounds the work).
constexpr size_t kMaxBytes = size_t{1} << 20;

// UTF-8 as UTF-16, ill-formed bytes as U+FFFD.
std::u16string utf16_of(std::string_view text) {
  if (text.size() > kMaxBytes) text = text.substr(0, kMaxBytes);
  // UTF-16 needs at most one unit per UTF-8 byte.
  std::u16string out(text.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

std::string utf8_of(const std::u16string& text) {
  // At most three bytes per UTF-16 unit.
  std::string out(text.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

// `text` normalised by `form` ("" when ICU cannot).
std::u16string normalized(const UNormalizer2* form, const std::u16string& text) {
  if (form == nullptr || text.empty()) return {};
  std::u16string out(text.size() * 2 + 16, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = unorm2_normalize(form, text.data(), static_cast<int32_t>(text.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(length));
    return out;
  }
}

const UNormalizer2* nfkc_casefold() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = unorm2_getNFKCCasefoldInstance(&status);
  return U_SUCCESS(status) ? form : nullptr;
}

const UNormalizer2* nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = unorm2_getNFDInstance(&status);
  return U_SUCCESS(status) ? form : nullptr;
}

}  // namespace

std::string genre_key(std::string_view text) {
  return utf8_of(normalized(nfkc_casefold(), utf16_of(text)));
}

std::vector<std::u16string> search_words(std::string_view text) {
  // Folded, then decomposed so that the accents are marks of their own,
  // which are dropped.
  const std::u16string folded = normalized(nfd(), normalized(nfkc_casefold(), utf16_of(text)));
  std::vector<std::u16string> words;
  std::u16string word;
  const auto length = static_cast<int32_t>(folded.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    const int32_t start = i;
    U16_NEXT(folded.data(), i, length, c);
    const uint32_t category = U_GET_GC_MASK(c);
    if ((category & U_GC_MN_MASK) != 0) continue;
    if ((category & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0) {
      word.append(folded, static_cast<size_t>(start), static_cast<size_t>(i - start));
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string collation_locale_from_environment() {
  std::string name;
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      name = value;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]: ICU takes the first two.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return "";
  // Only what a locale name holds; anything else is no locale.
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != '_' && c != '-') return "";
  }
  return name;
}

sort_collator::sort_collator() : sort_collator(collation_locale_from_environment()) {}

sort_collator::sort_collator(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  collator_ = ucol_open(locale.c_str(), &status);
  if (U_FAILURE(status) || collator_ == nullptr) {
    ucol_close(collator_);
    throw std::runtime_error(std::string("ICU collator: ") + u_errorName(status));
  }
  // The locale ICU found rules for ("sv" for "sv_SE"; "root" when none):
  // two names that give the same rules make the same keys.
  const char* actual = ucol_getLocaleByType(collator_, ULOC_ACTUAL_LOCALE, &status);
  locale_ = U_SUCCESS(status) && actual != nullptr ? actual : "root";
  if (locale_.empty()) locale_ = "root";
  ucol_setStrength(collator_, UCOL_SECONDARY);
  ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  if (U_FAILURE(status)) {
    ucol_close(collator_);
    throw std::runtime_error(std::string("ICU collator: ") + u_errorName(status));
  }
}

sort_collator::~sort_collator() {
  ucol_close(collator_);
}

std::string sort_collator::key(std::string_view text) {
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
  return "icu-" + locale_ + "-secondary-numeric-" + text;
}

}  // namespace tamsel::player
