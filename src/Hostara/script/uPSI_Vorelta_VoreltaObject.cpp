/*
 * Exposes the C++ value list to scripts: each declaration string gives the compiler the signature,
 * and the lambda beside it unpacks the checked arguments and forwards to the object. The plug-in
 * runs this registration on every engine it is imported into.
 */
#include "Hostara/script/uPSI_Vorelta_VoreltaObject.h"

#include "Hostara/script/Engine.h"
#include "Hostara/script/Vorelta/PSImpl/VoreltaObject.h"

namespace pascalscript {

void RegisterVoreltaParams(Engine& engine) {
  using P = TVoreltaParams;
  using Args = std::vector<Value>;
  engine.AddClass("TVoreltaParams", "TObject")
      .Constructor("constructor Create", [](Args&) { return std::make_shared<P>(); })
      .MethodOf<P>("function Count: Integer", [](P& p, Args&) { return Value::Int(p.Count()); })
      .MethodOf<P>("procedure AddV(Value: Variant)", [](P& p, Args& a) {
        p.AddV(a[0]);
        // A procedure has no result, so the empty Value stands in for one.
        return Value();
      })
      .MethodOf<P>("function GetV(Index: Integer): Variant",
                   [](P& p, Args& a) { return p.GetV(static_cast<int>(a[0].AsInt())); })
      .MethodOf<P>("procedure SetV(Index: Integer; Value: Variant)", [](P& p, Args& a) {
        // Replaces an existing item and never extends the list: with two items, index 2 raises
        // ScriptError, and AddV is the way to append.
        p.SetV(static_cast<int>(a[0].AsInt()), a[1]);
        return Value();
      });
}

std::unique_ptr<TPSPlugin> TPSImport_Vorelta_Classes() {
  class Plugin : public TPSPlugin {
   public:
    std::string ClassName() const override { return "TPSImport_Vorelta_Classes"; }
    void CompileImport(Engine& engine) override { RegisterVoreltaParams(engine); }
  };
  return std::make_unique<Plugin>();
}

}  // namespace pascalscript
