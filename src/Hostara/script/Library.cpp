/*
 * Holds the names a script can use in maps from lower-case name to type, routine, class, variable
 * slot, constant or refusal message, and walks class chains to resolve members. The Add methods
 * lower the name themselves; the Find methods look it up as given, so "Integer" passed to FindType
 * finds nothing. Adding a name twice is allowed, but what becomes of the earlier entry differs
 * from map to map, which matters to whoever kept a pointer or a slot. The constructor fills in the
 * built-in types first, then TObject and Exception.
 */
#include "Hostara/script/Library.h"

#include <cctype>

#include "platform/TextConv.h"

namespace pascalscript {

// Lowers each stored name as it goes and returns the first match, or -1. The index is also the
// field's position in the record's items, as DefaultValue builds them in field order.
int Type::FieldIndex(const std::string& lowerName) const {
  for (size_t n = 0; n < fields.size(); ++n) {
    if (platform::LowerCase(fields[n].first) == lowerName) return static_cast<int>(n);
  }
  return -1;
}

// Starts at the class itself and goes up, so a method of a descendant hides one of the same name
// in an ancestor.
const MethodInfo* ClassInfo::FindMethod(const std::string& lowerName) const {
  for (const ClassInfo* c = this; c; c = c->parent) {
    auto it = c->methods.find(lowerName);
    if (it != c->methods.end()) return &it->second;
  }
  return nullptr;
}

const PropertyInfo* ClassInfo::FindProperty(const std::string& lowerName) const {
  for (const ClassInfo* c = this; c; c = c->parent) {
    auto it = c->properties.find(lowerName);
    if (it != c->properties.end()) return &it->second;
  }
  return nullptr;
}

const PropertyInfo* ClassInfo::FindDefaultProperty() const {
  for (const ClassInfo* c = this; c; c = c->parent) {
    // The nearest class that names a default property decides, and the search ends there. The
    // property itself may be inherited, since FindProperty goes on up from that class.
    if (!c->defaultProperty.empty()) return c->FindProperty(c->defaultProperty);
  }
  return nullptr;
}

// A class counts as inheriting from itself. Classes are compared by address, not by name.
bool ClassInfo::InheritsFrom(const ClassInfo* other) const {
  for (const ClassInfo* c = this; c; c = c->parent) {
    if (c == other) return true;
  }
  return false;
}

Library::Library() {
  auto simple = [this](TKind kind, const char* name) {
    Type* t = NewType(kind, name);
    AddType(name, t);
    return t;
  };
  auto integer = [this](const char* name, int bits, bool isUnsigned) {
    Type* t = NewType(TKind::Int, name);
    t->bits = bits;
    t->isUnsigned = isUnsigned;
    AddType(name, t);
    return t;
  };
  // Made with NewType alone and not entered by name, like tNil, tSetCtor and tArrayOfConst below,
  // so FindType doesn't return it.
  tVoid = NewType(TKind::Void, "untyped");
  tBoolean = simple(TKind::Bool, "Boolean");
  tInteger = integer("Integer", 32, false);
  // An alias is a second name for the same Type object, so both names give the same pointer. In
  // the same way Single and Currency are plain doubles here, without a width or rounding of their
  // own.
  AddType("LongInt", tInteger);
  tCardinal = integer("Cardinal", 32, true);
  AddType("LongWord", tCardinal);
  AddType("DWord", tCardinal);
  tInt64 = integer("Int64", 64, false);
  tByte = integer("Byte", 8, true);
  tWord = integer("Word", 16, true);
  integer("ShortInt", 8, false);
  integer("SmallInt", 16, false);
  tDouble = simple(TKind::Float, "Double");
  AddType("Extended", tDouble);
  AddType("Single", tDouble);
  AddType("Real", tDouble);
  AddType("Currency", tDouble);
  tChar = simple(TKind::Char, "Char");
  AddType("AnsiChar", tChar);
  AddType("WideChar", tChar);
  tString = simple(TKind::Str, "String");
  AddType("AnsiString", tString);
  AddType("WideString", tString);
  AddType("UnicodeString", tString);
  AddType("PChar", tString);
  tVariant = simple(TKind::Variant, "Variant");
  AddType("OleVariant", tVariant);
  tNil = NewType(TKind::Nil, "nil");
  tSetCtor = NewType(TKind::DynArray, "array constructor");
  Type* openConst = NewType(TKind::DynArray, "array of const");
  // Needs tVariant, so it must come after that type is made.
  openConst->elem = tVariant;
  openConst->openArray = true;
  tArrayOfConst = openConst;

  ClassInfo& obj = AddClass("TObject", nullptr);
  tObjectClass = &obj;
  ClassInfo& exc = AddClass("Exception", &obj);
  exceptionClass = &exc;
}

Type* Library::NewType(TKind kind, std::string name) {
  // Each Type has its own allocation, so pointers handed out stay valid while the deque grows.
  ownedTypes_.push_back(std::make_unique<Type>());
  Type* t = ownedTypes_.back().get();
  t->kind = kind;
  t->name = std::move(name);
  return t;
}

const Type* Library::FindType(const std::string& lowerName) const {
  auto it = types_.find(lowerName);
  return it == types_.end() ? nullptr : it->second;
}

void Library::AddType(const std::string& name, const Type* type) { types_[platform::LowerCase(name)] = type; }

NativeRoutine& Library::AddNative(const std::string& name) {
  auto& slot = natives_[platform::LowerCase(name)];
  // Adding a name again destroys the earlier routine, and pointers to it from FindNative go with
  // it.
  slot = std::make_unique<NativeRoutine>();
  slot->name = name;
  return *slot;
}

const NativeRoutine* Library::FindNative(const std::string& lowerName) const {
  auto it = natives_.find(lowerName);
  return it == natives_.end() ? nullptr : it->second.get();
}

ClassInfo& Library::AddClass(const std::string& name, const ClassInfo* parent) {
  auto& slot = classes_[platform::LowerCase(name)];
  // A class added again keeps its ClassInfo and its Type, so pointers held elsewhere stay good;
  // only the name and the parent are set anew.
  if (!slot) {
    slot = std::make_unique<ClassInfo>();
    Type* t = NewType(TKind::Class, name);
    t->cls = slot.get();
    slot->type = t;
    AddType(name, t);
  }
  slot->name = name;
  slot->parent = parent;
  return *slot;
}

const ClassInfo* Library::FindClass(const std::string& lowerName) const {
  auto it = classes_.find(lowerName);
  return it == classes_.end() ? nullptr : it->second.get();
}

int Library::AddVariable(const std::string& name, const Type* type) {
  // The new slot is the current count, so slots run from 0 without gaps. A name added again keeps
  // its slot and only changes its type.
  auto [it, added] = vars_.emplace(platform::LowerCase(name), static_cast<int>(varTypes_.size()));
  if (added) {
    varTypes_.push_back(type);
  } else {
    varTypes_[static_cast<size_t>(it->second)] = type;
  }
  return it->second;
}

int Library::FindVariable(const std::string& lowerName) const {
  auto it = vars_.find(lowerName);
  return it == vars_.end() ? -1 : it->second;
}

void Library::AddConstant(const std::string& name, const Type* type, Value value) {
  // Overwrites an entry in place, so a pointer from FindConstant then shows the new value.
  constants_[platform::LowerCase(name)] = HostConstant{type, std::move(value)};
}

const HostConstant* Library::FindConstant(const std::string& lowerName) const {
  auto it = constants_.find(lowerName);
  return it == constants_.end() ? nullptr : &it->second;
}

void Library::Refuse(const std::string& name, const std::string& message) { refusals_[platform::LowerCase(name)] = message; }

const std::string* Library::FindRefusal(const std::string& lowerName) const {
  auto it = refusals_.find(lowerName);
  return it == refusals_.end() ? nullptr : &it->second;
}

}  // namespace pascalscript
