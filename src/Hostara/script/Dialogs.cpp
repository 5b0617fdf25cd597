/*
 * Registers the dialog types, result constants and two routines with an engine, and passes each
 * script call on to the host's dialog service, translating button ordinals to modal results where
 * no user can answer.
 */
#include "Hostara/script/Dialogs.h"

#include "Hostara/script/Engine.h"

namespace pascalscript {

int ButtonResult(int button) {
  // The order must follow the TMsgDlgBtn declaration below, because the ordinal is the index:
  // mbYes is 0 and gives mrYes, which is 6.
  static const int results[] = {mrYes, mrNo, mrOk, mrCancel, mrAbort, mrRetry, mrIgnore, mrAll, mrNoToAll, mrYesToAll, mrHelp};
  return button >= 0 && button < 11 ? results[button] : mrNone;
}

int NoUserDialogs::MessageDlg(const std::string&, int, const std::vector<int>& buttons) {
  return buttons.empty() ? mrOk : ButtonResult(buttons.front());
}

void AddDialogs(Engine& e, std::shared_ptr<DialogService> service) {
  // Both routines capture the shared pointer, so the service lives as long as either is
  // registered.
  if (!service) service = std::make_shared<NoUserDialogs>();
  e.AddType("TMsgDlgType", "(mtWarning, mtError, mtInformation, mtConfirmation, mtCustom)");
  e.AddType("TMsgDlgBtn", "(mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp)");
  // The position of each name is its value and must match ModalResult; "mrYes" stands at 6.
  const char* names[] = {"mrNone", "mrOk", "mrCancel", "mrAbort", "mrRetry", "mrIgnore",
                         "mrYes", "mrNo", "mrAll", "mrNoToAll", "mrYesToAll", "mrHelp"};
  for (int n = 0; n < 12; ++n) e.AddConstant(names[n], "Integer", Value::Int(n));
  e.AddFunction("procedure ShowMessage(Msg: String)", [service](std::vector<Value>& a) {
    service->ShowMessage(a[0].AsStr());
    return Value();
  });
  e.AddFunction("function MessageDlg(Msg: String; DlgType: TMsgDlgType; Buttons: array of TMsgDlgBtn; HelpCtx: Integer): Integer",
                [service](std::vector<Value>& a) {
                  std::vector<int> buttons;
                  // Without an aggregate the service gets an empty button list, which
                  // NoUserDialogs answers with mrOk.
                  if (a[2].agg) {
                    for (const Value& b : a[2].agg->items) buttons.push_back(static_cast<int>(b.AsInt()));
                  }
                  return Value::Int(service->MessageDlg(a[0].AsStr(), static_cast<int>(a[1].AsInt()), buttons));
                });
}

}  // namespace pascalscript
