// ShowMessage and MessageDlg (unit Dialogs). Scripts reach the user through
// a service the host provides, so tests and windowless hosts can replace it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pascalscript {

class Engine;

// Modal results, as MessageDlg returns them.
enum ModalResult : int {
  mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
  mrAll = 8, mrNoToAll = 9, mrYesToAll = 10, mrHelp = 11
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual void ShowMessage(const std::string& text) = 0;
  // `dlgType` is the TMsgDlgType ordinal (mtWarning = 0 ...), `buttons` the
  // TMsgDlgBtn ordinals (mbYes = 0 ...). Returns a ModalResult.
  virtual int MessageDlg(const std::string& text, int dlgType, const std::vector<int>& buttons) = 0;
};

// With nobody to ask: messages go nowhere and MessageDlg answers with the
// first button offered (mrOk when there is none).
class NoUserDialogs : public DialogService {
 public:
  void ShowMessage(const std::string&) override {}
  int MessageDlg(const std::string& text, int dlgType, const std::vector<int>& buttons) override;
};

// The modal result of a TMsgDlgBtn ordinal.
int ButtonResult(int button);

void AddDialogs(Engine& engine, std::shared_ptr<DialogService> service);

}  // namespace pascalscript
