// The order of names in lists: ICU's root collation (the Unicode Collation
// Algorithm with CLDR's root order) at secondary strength, so case is
// ignored, accented letters sort beside their base letters ("Ärzte" with
// "Arzte", "édith" after "edith" and before "f"), and other scripts have
// their Unicode order. The index stores each name's sort key as a BLOB, so
// its indexes compare bytes and any connection reads them without ICU.
#pragma once

#include <string>
#include <string_view>

struct UCollator;

namespace tamsel::player {

class sort_collator {
 public:
  // Throws std::runtime_error when ICU cannot open its root collator.
  sort_collator();
  ~sort_collator();
  sort_collator(const sort_collator&) = delete;
  sort_collator& operator=(const sort_collator&) = delete;

  // The sort key of UTF-8 `text` (ill-formed bytes count as U+FFFD): keys
  // compare with memcmp, then by length, as `text` collates.
  std::string key(std::string_view text);

  // Names the collation and its ICU version: keys made under another one may
  // order differently, so the index remakes them when this changes.
  std::string version() const;

 private:
  UCollator* collator_ = nullptr;
  std::u16string utf16_;  // reused between calls
};

}  // namespace tamsel::player
