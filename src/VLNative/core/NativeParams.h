// The plug-in's reader and writer of parameter lists (`key=value;` items,
// "=" and ";" inside a value escaped as "&eq%" and "&lim%"), on the upgrade
// library's rules: a key matches only a whole item key, at the text's start
// or after ";", so `Path` is never read out of `AppPath=`.
#pragma once

#include <string>

namespace vlnative {

std::u16string ReadParam(const std::u16string& text, const std::u16string& key);
// Sets (or, with an empty value, removes) the item `key`.
std::u16string WriteParam(const std::u16string& text, const std::u16string& key, const std::u16string& value);

}  // namespace vlnative
