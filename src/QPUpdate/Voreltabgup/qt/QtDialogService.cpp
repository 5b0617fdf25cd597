#include "QPUpdate/Voreltabgup/qt/QtDialogService.h"

namespace voreltabgup {

DialogResult TQtDialogService::ShowMessage(MessageKind kind, const std::string& text) {
  const int boxKind = kind == MessageKind::Warning ? 2 : 0;
  // A box opened while another is up: once it closes, the other is the
  // open one again.
  const QPointer<Tfrm_MsgDlg> outer = FOpen;
  const int answer = ShowMsgDlgRef(FOpen, boxKind, QString::fromUtf8(text));
  FOpen = outer;
  return answer == 3 ? DialogResult::Cancel : DialogResult::Ok;
}

void TQtDialogService::CloseOpenMessage() {
  if (Tfrm_MsgDlg* box = FOpen.data(); box != nullptr) box->reject();
}

}  // namespace voreltabgup
