// The browser panel in a test window, off screen, with the fake framework's
// browser forms as Qt widgets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "../FakeFramework.h"
#include "shell/core/qt/TWebCoreControl.h"
#include "support/TestSupport.h"

#ifdef VORELTA_SANITIZE
// The system's font configuration library keeps its caches to the end of
// the process; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
#endif

namespace fs = std::filesystem;
using namespace shell;
using shelltest::FakeFramework;
using shelltest::FakeProgram;

namespace {

void EnsureApp() {
  // Qt allows one application object per process, so later calls must not create another.
  if (QApplication::instance() != nullptr) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // QApplication keeps referring to argc and argv for its whole life, so they are static; locals
  // would dangle once this function returns.
  static int argc = 1;
  static char name[] = "shell_core_qt_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

// Saved with the test's files and kept beside the build's binaries.
fs::path SaveShot(const QImage& image, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  // The error code overload does not throw, and the result of the save below is not checked, so an
  // unwritable folder does not fail a test.
  fs::create_directories(kept, ec);
  const fs::path file = kept / (name + ".png");
  image.save(QString::fromStdString(file.string()));
  return file;
}

// Processes Qt events before each check. Resizes and the fake form's queued text change arrive
// only that way, so a plain wait on this thread would never see them.
bool WaitWithEvents(const std::function<bool()>& condition) {
  return vltest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  });
}

// Counts exact matches of the whole line, not of a part.
template <class T>
size_t Count(const std::vector<T>& lines, const T& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

struct SeenEvent {
  void* sender = nullptr;
  int type = 0;
  std::string name;
  int webId = 0;
};

// Each event overwrites the one before, so a test sees only the latest. The context has to be
// non-null, and the name is copied because the pointer belongs to the caller.
void RecordEvent(void* data, void* sender, void* /*userContext*/, int32_t type, const char* name,
                 IAppContext* context) {
  *static_cast<SeenEvent*>(data) = {sender, type, name, context->WebID()};
}

// The member order matters: the program folder has to exist before the binding is made from it,
// and the window, declared last, is destroyed first, so a panel still inside it goes while the
// binding is alive. The application object is made for the suite, before any fixture constructs
// its QWidget.
class WebCoreControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApp(); }
  void SetUp() override {
    window.resize(640, 480);
    window.show();
  }
  FakeProgram program{"libFakeHostaraQt.so"};
  THostara hostara{program.dir};
  FakeFramework fake{program.library};
  QWidget window;
};

}  // namespace

TEST_F(WebCoreControl, NeedsAnOwner) {
  // Caught by hand instead of with EXPECT_THROW because the message text is checked too.
  try {
    TWebCoreControl control(hostara, nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "实例化TWebCoreControl时Owner不能为nil");
  }
}

TEST_F(WebCoreControl, EmbedsTheFormFollowsTheSizeAndClosesTheFormWhenFreed) {
  // On the heap because the test deletes the panel midway and then looks at what remains.
  auto* control = new TWebCoreControl(hostara, &window);
  EXPECT_EQ(control->geometry(), window.rect());
  // The panel has no form before its first address, so there is no web view to name yet.
  EXPECT_EQ(control->WebID(), 0);

  control->SetUrl("http://127.0.0.1:8080/index.html");
  TAppForm* form = control->Form();
  ASSERT_NE(form, nullptr);
  const uint32_t formHandle = form->Handle();
  QWidget* formWidget = control->FormWidget();
  ASSERT_NE(formWidget, nullptr);
  EXPECT_EQ(formWidget->parentWidget(), control);
  EXPECT_EQ(formWidget->geometry(), QRect(0, 0, 640, 480));
  ASSERT_TRUE(WaitWithEvents(
      [&] { return static_cast<QLabel*>(formWidget)->text() == "page: http://127.0.0.1:8080/index.html"; }));

  // The window grows: the panel fills it and the form fills the panel.
  window.resize(800, 600);
  ASSERT_TRUE(WaitWithEvents([&] { return formWidget->geometry() == QRect(0, 0, 800, 600); }))
      << window.width() << "x" << window.height() << " panel " << control->width() << "x" << control->height()
      << " form " << formWidget->width() << "x" << formWidget->height();
  EXPECT_EQ(control->geometry(), QRect(0, 0, 800, 600));
  const QImage shot = window.grab().toImage();
  SaveShot(shot, "shell-webcorecontrol");
  EXPECT_EQ(shot.size(), QSize(800, 600));
  // The point lies near the top edge, clear of the label's centred text, and so shows the plain
  // background of the fake form.
  EXPECT_EQ(QColor(shot.pixel(400, 20)), QColor("#2a6fb0"));

  // A second address navigates the same form.
  control->SetUrl("http://127.0.0.1:8080/second.html");
  EXPECT_EQ(control->Form()->Handle(), formHandle);
  const std::vector<std::string> calls = fake.Records("calls");
  // The recorded address is empty: the form is created without one, and each address follows as a
  // 3030 message. One such line after two SetUrl calls shows that the form was reused.
  EXPECT_EQ(Count(calls, std::string("GetWebCoreForm\t0\t0\t")), 1u);

  delete control;
  // The panel hands the form's widget back, without a parent and hidden, instead of deleting it.
  // No parent will free it now, so the test does so at the end.
  EXPECT_EQ(formWidget->parentWidget(), nullptr);
  EXPECT_FALSE(formWidget->isVisible());
  const std::vector<std::string> forms = fake.Records("forms");
  EXPECT_EQ(forms.front(), "2039\t1\t1");
  EXPECT_EQ(Count(forms, std::string("3030\thttp://127.0.0.1:8080/index.html\t10")), 1u);
  EXPECT_EQ(Count(forms, std::string("3030\thttp://127.0.0.1:8080/second.html\t10")), 1u);
  // The closing message goes to the main form with the form's handle in lParam, after everything
  // sent to the form itself.
  EXPECT_EQ(forms.back(), "3027\t0\t" + std::to_string(formHandle));
  delete formWidget;
}

TEST_F(WebCoreControl, WebIdScriptsAndEventsGoThroughTheForm) {
  // Declared before the panel that holds its address, and the panel is deleted at the end of the
  // test, so the handler never writes to a dead object.
  SeenEvent seen;
  TWebCoreControl* control = IncWebControl(hostara, &window, nullptr, false, "http://127.0.0.1/a.html",
                                           {&RecordEvent, &seen}, "p=1");
  // The fake answers 2038 with its web view's handle, and the panel reports that number as its id.
  const int32_t webView = static_cast<int32_t>(fake.WebView());
  EXPECT_EQ(control->WebID(), webView);
  EXPECT_EQ(THostara::GetWebID(control), webView);
  // A stale id falls back to the panel's current web view.
  EXPECT_TRUE(control->ExecuteJavaScript(987654, "document.title='x';"));
  EXPECT_TRUE(hostara.Call(control, "show", {TVarRec::Str("a'b")}));
  // Compares the complete list: each call arrives once and in order, and the quote in a'b is
  // escaped so that it cannot end the script's string.
  EXPECT_EQ(fake.Records("scripts"), (std::vector<std::string>{"document.title='x';", R"(show('a\'b');)"}));

  fake.RaiseFormEvent(control->Form()->Handle(), 3, "DocumentComplete", 4321);
  // The fake raises the event with a null sender, so this pointer can only have been put in by the
  // panel.
  EXPECT_EQ(seen.sender, static_cast<void*>(control));
  EXPECT_EQ(seen.type, 3);
  EXPECT_EQ(seen.name, "DocumentComplete");
  // The id comes from the event's context, not from asking the form again.
  EXPECT_EQ(control->CurWebID(), 4321);
  delete control;
}

TEST_F(WebCoreControl, AnEmbeddedFormHandsTheFocusToTheFirstControl) {
  auto* layout = new QVBoxLayout(&window);
  auto* edit = new QLineEdit(&window);
  layout->addWidget(edit);
  auto* host = new QWidget(&window);
  layout->addWidget(host, 1);
  auto* other = new QLineEdit(&window);
  layout->addWidget(other);
  window.resize(640, 480);
  QApplication::processEvents();  // the new children show
  // Focus starts on the last control, so its move to the first one can be observed. The window's
  // own focusWidget is checked, which does not depend on the window being active.
  other->setFocus();
  ASSERT_EQ(window.focusWidget(), other);
  auto* control = new TWebCoreControl(hostara, host);
  control->SetUrl("http://127.0.0.1/b.html");
  // The form announces itself embedded (1124); the first control that
  // takes the focus gets it.
  ASSERT_TRUE(WaitWithEvents([&] { return window.focusWidget() == edit; }));
  // The panel fills its direct owner, here the host widget inside the layout, not the whole
  // window.
  EXPECT_EQ(control->geometry(), host->rect());
  delete control;
}
