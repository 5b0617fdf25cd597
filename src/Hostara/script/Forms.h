// The application and form objects a page script sees as `Application` and
// `Self`, reduced to what a script can use here: caption, size, position,
// showing, closing and letting the host handle its events. A host derives
// from these to connect them to its real window.
#pragma once

#include <string>

#include "Hostara/script/Value.h"

namespace pascalscript {

class Engine;

class ScriptApplication : public Object {
 public:
  std::string title;
  // Lets the host handle its pending events; also the engine's idle hook
  // while a script runs.
  virtual void ProcessMessages() {}
  virtual void Terminate() {}
};

class ScriptForm : public Object {
 public:
  std::string caption;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  virtual void Show() { visible = true; }
  virtual void Hide() { visible = false; }
  virtual void Close() { visible = false; }
};

// Registers the classes TApplication and TForm.
void AddForms(Engine& engine);

}  // namespace pascalscript
