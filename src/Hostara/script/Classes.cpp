/*
 * Implements a list of strings with line, comma and name=value views, and registers it for scripts
 * together with members of TObject and Exception. AddClasses pairs script declarations with
 * lambdas that unpack the arguments and call the list's methods or edit its items directly.
 * Searches and sorting compare lower-cased text, so case never separates two items there. While
 * `sorted` is set, Add finds its place by binary search and therefore needs the items in that
 * order already; loading a whole text sorts afterwards.
 */
#include "Hostara/script/Classes.h"

#include <algorithm>

#include "Hostara/script/Engine.h"
#include "Hostara/script/Libraries.h"

namespace pascalscript {

// The last item gets a line break too: "a" and "b" give "a\r\nb\r\n", while an empty list gives an
// empty text.
std::string TStringList::Text() const {
  std::string out;
  for (const auto& s : items) out += s + "\r\n";
  return out;
}

// A break at the very end adds no empty item, so the result of Text() loads back as the same
// items, provided none of them contains a line break. "a\r\n\r\nb" gives "a", an empty item and
// "b".
void TStringList::SetText(const std::string& text) {
  items.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      items.push_back(text.substr(at));
      break;
    }
    items.push_back(text.substr(at, end - at));
    // CR LF counts as one break, a lone CR or LF also as one. In "a\n\rb" the two are separate
    // breaks with an empty item between them.
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  if (sorted) Sort();
}

std::string TStringList::CommaText() const {
  std::string out;
  for (size_t n = 0; n < items.size(); ++n) {
    const std::string& s = items[n];
    if (n) out += ',';
    // An empty item is quoted so that a list holding just one differs from an empty list. Spaces
    // need quotes because SetCommaText ends an unquoted item at a space.
    bool quote = s.empty() || s.find_first_of(" ,\"") != std::string::npos;
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// Outside quotes a space separates items as a comma does: `a b,"c ""d"""` gives a, b and c "d".
// Two commas in a row enclose an empty item.
void TStringList::SetCommaText(const std::string& text) {
  items.clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::string item;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote stands for one quote character; a single one closes the item. If no
          // closing quote follows, the item runs to the end of the text.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ') item += text[i++];
      while (i < text.size() && text[i] == ' ') ++i;
    }
    items.push_back(item);
    if (i < text.size() && text[i] == ',') ++i;
  }
  if (sorted) Sort();
}

// Scans from the front even when the list is sorted, so among equal items the lowest index is
// returned.
int TStringList::IndexOf(const std::string& s) const {
  std::string key = platform::LowerCase(s);
  for (size_t n = 0; n < items.size(); ++n) {
    if (platform::LowerCase(items[n]) == key) return static_cast<int>(n);
  }
  return -1;
}

// Only the part before the first '=' is compared. Items without '=' never match, and "=x" has the
// empty name.
int TStringList::IndexOfName(const std::string& name) const {
  std::string key = platform::LowerCase(name);
  for (size_t n = 0; n < items.size(); ++n) {
    size_t eq = items[n].find('=');
    if (eq != std::string::npos && platform::LowerCase(items[n].substr(0, eq)) == key) return static_cast<int>(n);
  }
  return -1;
}

// Cuts at the first '=', so "a=b=c" asked for "A" gives "b=c". A missing name and an empty value
// both answer an empty text.
std::string TStringList::Value(const std::string& name) const {
  int n = IndexOfName(name);
  if (n < 0) return "";
  const std::string& s = items[static_cast<size_t>(n)];
  return s.substr(s.find('=') + 1);
}

// An empty value removes the first entry of that name, or does nothing when there is none. An
// existing entry keeps its position but takes over the spelling of `name` passed here; a new one
// goes through Add and so to its sorted place when the list is sorted.
void TStringList::SetValue(const std::string& name, const std::string& value) {
  int n = IndexOfName(name);
  if (value.empty()) {
    if (n >= 0) items.erase(items.begin() + n);
    return;
  }
  if (n >= 0) {
    items[static_cast<size_t>(n)] = name + "=" + value;
  } else {
    Add(name + "=" + value);
  }
}

int TStringList::Add(const std::string& s) {
  if (!sorted) {
    items.push_back(s);
    return static_cast<int>(items.size()) - 1;
  }
  auto less = [](const std::string& a, const std::string& b) { return platform::LowerCase(a) < platform::LowerCase(b); };
  // upper_bound puts a new item behind its equals, and duplicates are kept: adding "b" to "a", "B"
  // returns index 2.
  auto it = std::upper_bound(items.begin(), items.end(), s, less);
  it = items.insert(it, s);
  return static_cast<int>(it - items.begin());
}

void TStringList::Sort() {
  // The order must match the comparison in Add. Being stable, the sort leaves items that differ
  // only in case in their previous order.
  std::stable_sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) { return platform::LowerCase(a) < platform::LowerCase(b); });
}

namespace {

using Args = std::vector<Value>;

// Tests the signed 64-bit script value before the cast, so -1 ends in a ScriptError instead of
// becoming a huge index.
size_t CheckIndex(const TStringList& l, std::int64_t i) {
  if (i < 0 || i >= static_cast<std::int64_t>(l.items.size())) {
    throw ScriptError("List index out of bounds (" + std::to_string(i) + ")");
  }
  return static_cast<size_t>(i);
}

}  // namespace

// In each lambda the arguments follow the declared parameters, a[0] being the first, and the
// object comes separately. A change to a declaration string must be matched by the indexes and
// Value fields its lambda reads. The lambdas capture nothing, so all state lives in the objects.
void AddClasses(Engine& e) {
  // Objects are shared between script and host and freed when the last
  // holder lets go, so Free only has to exist.
  e.ExtendClass("TObject")
      .Method("procedure Free", [](Object&, Args&) { return Value(); })
      .Method("function ClassName: String", [](Object& o, Args&) {
        // An object with no script class attached reports the root name.
        return Value::Str(o.scriptClass ? o.scriptClass->name : "TObject");
      });

  e.ExtendClass("Exception")
      .Constructor("constructor Create(Msg: String)",
                   [](Args& a) { return std::make_shared<ExceptionObject>(a[0].s); })
      .PropertyOf<ExceptionObject>(
          "Message", "String", [](ExceptionObject& x) { return Value::Str(x.message); },
          [](ExceptionObject& x, const pascalscript::Value& v) { x.message = v.s; });

  using L = TStringList;
  // TStrings gets no members of its own here; the list's members are all declared on TStringList.
  e.AddClass("TStrings", "TObject");
  e.AddClass("TStringList", "TStrings")
      .Constructor("constructor Create", [](Args&) { return std::make_shared<L>(); })
      .MethodOf<L>("function Add(S: String): Integer", [](L& l, Args& a) { return Value::Int(l.Add(a[0].s)); })
      .MethodOf<L>("procedure Delete(Index: Integer)", [](L& l, Args& a) {
        // CheckIndex throws before erase runs, so a bad index leaves the list unchanged.
        l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(CheckIndex(l, a[0].i)));
        return Value();
      })
      .MethodOf<L>("procedure Insert(Index: Integer; S: String)", [](L& l, Args& a) {
        // The index just past the end is allowed and appends: with 3 items, 3 is accepted while 4
        // and -1 throw.
        if (a[0].i != static_cast<std::int64_t>(l.items.size())) CheckIndex(l, a[0].i);
        l.items.insert(l.items.begin() + static_cast<std::ptrdiff_t>(a[0].i), a[1].s);
        return Value();
      })
      .MethodOf<L>("procedure Exchange(Index1, Index2: Integer)", [](L& l, Args& a) {
        // Both indexes are checked before anything moves, so one bad index leaves both items in
        // place.
        std::swap(l.items[CheckIndex(l, a[0].i)], l.items[CheckIndex(l, a[1].i)]);
        return Value();
      })
      .MethodOf<L>("procedure Clear", [](L& l, Args&) {
        // Empties the items only; the `sorted` flag stays as it was.
        l.items.clear();
        return Value();
      })
      .MethodOf<L>("function IndexOf(S: String): Integer", [](L& l, Args& a) { return Value::Int(l.IndexOf(a[0].s)); })
      .MethodOf<L>("function IndexOfName(Name: String): Integer",
                   [](L& l, Args& a) { return Value::Int(l.IndexOfName(a[0].s)); })
      .MethodOf<L>("procedure Sort", [](L& l, Args&) {
        l.Sort();
        return Value();
      })
      .PropertyOf<L>("Count", "Integer", [](L& l) { return Value::Int(static_cast<std::int64_t>(l.items.size())); },
                     nullptr)
      .PropertyOf<L>("Text", "String", [](L& l) { return Value::Str(l.Text()); },
                     [](L& l, const pascalscript::Value& v) { l.SetText(v.s); })
      .PropertyOf<L>("CommaText", "String", [](L& l) { return Value::Str(l.CommaText()); },
                     [](L& l, const pascalscript::Value& v) { l.SetCommaText(v.s); })
      .PropertyOf<L>("Sorted", "Boolean", [](L& l) { return Value::Bool(l.sorted); },
                     [](L& l, const pascalscript::Value& v) {
                       l.sorted = v.i != 0;
                       // Sorts at once, because the next Add searches on the assumption of ordered
                       // items. Switching the flag off keeps the present order and makes Add
                       // append.
                       if (l.sorted) l.Sort();
                     })
      .Property(
          "Strings", "String",
          [](Object& o, Args& i) {
            L& l = ClassBuilder::Cast<L>(o);
            return Value::Str(l.items[CheckIndex(l, i[0].i)]);
          },
          [](Object& o, Args& i, const pascalscript::Value& v) {
            L& l = ClassBuilder::Cast<L>(o);
            l.items[CheckIndex(l, i[0].i)] = v.s;
          },
          "Index: Integer", true)
      .Property(
          "Names", "String",
          [](Object& o, Args& i) {
            L& l = ClassBuilder::Cast<L>(o);
            const std::string& s = l.items[CheckIndex(l, i[0].i)];
            size_t eq = s.find('=');
            // "a=1" gives "a"; an item without '=' has no name and gives an empty text.
            return Value::Str(eq == std::string::npos ? "" : s.substr(0, eq));
          },
          nullptr, "Index: Integer")
      .Property(
          "Values", "String",
          [](Object& o, Args& i) { return Value::Str(ClassBuilder::Cast<L>(o).Value(i[0].s)); },
          [](Object& o, Args& i, const pascalscript::Value& v) { ClassBuilder::Cast<L>(o).SetValue(i[0].s, v.s); },
          "Name: String");
}

}  // namespace pascalscript
