// The service's message boxes on screen: the save-work prompt as an
// information box with one OK, the download-failure notice as a warning box.
// The box is modal while the program's loop goes on serving the command
// window; CloseOpenMessage (a client that unregisters) closes an open box
// with the cancel result (the innermost one when a box opened over another).
#pragma once

#include <QPointer>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/qt/f_MsgDlgBox.h"

namespace voreltabgup {

class TQtDialogService : public IDialogService {
 public:
  DialogResult ShowMessage(MessageKind kind, const std::string& text) override;
  void CloseOpenMessage() override;
  // The box open now, if any.
  Tfrm_MsgDlg* OpenBox() const { return FOpen; }

 private:
  QPointer<Tfrm_MsgDlg> FOpen;
};

}  // namespace voreltabgup
