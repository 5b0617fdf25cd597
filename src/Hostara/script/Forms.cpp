/*
 * Connects the host's application and form objects to scripts by registering script classes with
 * the engine. The lambdas copy data between a native field and a Value, or call a virtual method,
 * so a script call reaches whatever override the host's own subclass supplies. TComponent is
 * registered ahead of the two classes that name it as parent.
 */
#include "Hostara/script/Forms.h"

#include "Hostara/script/Engine.h"

namespace pascalscript {

namespace {
using Args = std::vector<Value>;

// Builds a getter and a setter from one member pointer; the setter narrows the script's integer to
// int.
template <class T>
auto IntField(int T::*field) {
  return std::make_pair([field](T& o) { return Value::Int(o.*field); },
                        [field](T& o, const Value& v) { o.*field = static_cast<int>(v.AsInt()); });
}
}  // namespace

void AddForms(Engine& e) {
  using A = ScriptApplication;
  e.AddClass("TComponent", "TObject");
  e.AddClass("TApplication", "TComponent")
      .PropertyOf<A>("Title", "String", [](A& a) { return Value::Str(a.title); },
                     [](A& a, const Value& v) { a.title = v.AsStr(); })
      .MethodOf<A>("procedure ProcessMessages", [](A& a, Args&) {
        a.ProcessMessages();
        return Value();
      })
      .MethodOf<A>("procedure Terminate", [](A& a, Args&) {
        a.Terminate();
        return Value();
      });

  using F = ScriptForm;
  ClassBuilder form = e.AddClass("TForm", "TComponent");
  form.PropertyOf<F>("Caption", "String", [](F& f) { return Value::Str(f.caption); },
                     [](F& f, const Value& v) { f.caption = v.AsStr(); })
      .PropertyOf<F>("Visible", "Boolean", [](F& f) { return Value::Bool(f.visible); },
                     [](F& f, const Value& v) {
                       // Goes through the virtual methods instead of the field, so a host override
                       // also runs when a script assigns Visible.
                       if (v.AsBool()) f.Show(); else f.Hide();
                     })
      .MethodOf<F>("procedure Show", [](F& f, Args&) {
        f.Show();
        return Value();
      })
      .MethodOf<F>("procedure Hide", [](F& f, Args&) {
        f.Hide();
        return Value();
      })
      .MethodOf<F>("procedure Close", [](F& f, Args&) {
        f.Close();
        return Value();
      });
  const std::pair<const char*, int F::*> ints[] = {
      {"Left", &F::left}, {"Top", &F::top}, {"Width", &F::width}, {"Height", &F::height}};
  for (const auto& [name, field] : ints) {
    auto [get, set] = IntField<F>(field);
    form.PropertyOf<F>(name, "Integer", get, set);
  }
}

}  // namespace pascalscript
