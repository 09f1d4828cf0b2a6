// The order of names in lists: ICU's collation for the user's locale (the
// Unicode Collation Algorithm with CLDR's order for that language: in
// Swedish "Ö" comes after "Z", in German beside "O"; the root order when the
// locale is C or POSIX or ICU has no rules for it) at secondary strength, so
// case is ignored and accented letters sort beside their base letters
// ("Ärzte" with "Arzte", "édith" after "edith" and before "f"), with runs of
// digits compared as numbers ("Track 2" before "Track 10"). The index stores each name's sort key
// as a BLOB, so its indexes compare bytes and any connection reads them without ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct UCollator;

namespace tamsel::player {

// The ICU locale of the collation the environment asks for, as the C
// library reads it (LC_ALL, then LC_COLLATE, then LANG): "sv_SE.UTF-8" is
// "sv_SE", "de_DE.UTF-8@euro" "de_DE"; unset, empty, "C" and "POSIX" are ""
// (the root order).
std::string collation_locale_from_environment();

class sort_collator {
 public:
  // For the environment's locale. Throws std::runtime_error when ICU cannot
  // open a collator.
  sort_collator();
  // For an ICU locale such as "sv_SE" ("" is the root order).
  explicit sort_collator(const std::string& locale);
  ~sort_collator();
  sort_collator(const sort_collator&) = delete;
  sort_collator& operator=(const sort_collator&) = delete;

  // The sort key of UTF-8 `text` (ill-formed bytes count as U+FFFD): keys
  // compare with memcmp, then by length, as `text` collates.
  std::string key(std::string_view text);

  // Names the collation (its locale, its options) and ICU's version of it:
  // keys made under another one may order differently, so the index remakes
  // them when this changes (after the user's locale changed, say).
  std::string version() const;

 private:
  UCollator* collator_ = nullptr;
  std::string locale_;
  std::u16string utf16_;  // reused between calls
};

// What makes two genres one: `text` (UTF-8, ill-formed bytes as U+FFFD) in
// Unicode's NFKC_Casefold form, so "Rock", "rock" and "ROCK" are one genre,
// "Électro" and "électro" are one, and so are the composed and decomposed
// spellings of "Ä". Accents still count ("Electro" is another genre). The
// form does not depend on the locale.
std::string genre_key(std::string_view text);

// The words of UTF-8 `text` as the search index holds them: split where
// FTS5's unicode61 tokenizer splits (at anything but letters, numbers and
// private-use characters), case folded and accents removed, so a name can
// be searched outside the index the way the index searches.
std::vector<std::u16string> search_words(std::string_view text);

}  // namespace tamsel::player
