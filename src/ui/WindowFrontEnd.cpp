/*
 * Puts the launcher's front end on GTK. It checks that a display exists and starts GTK, shows
 * message boxes as modal dialogs, and runs the updater window on the GTK main loop. Boxes asked
 * for from another thread, and messages posted from any thread, are handed to the main loop
 * through idle callbacks. Available must be called first, since it records the thread that
 * MessageBox compares against. RunMainWindow ends the process with code 0 once gtk_main returns.
 */
#include "WindowFrontEnd.h"

#include "UpdaterDlg.h"
#include "platform/Process.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>

namespace {

// Set by Available. A default id matches no thread, so before Available every box takes the
// idle-callback path.
std::thread::id g_mainThread;

GtkMessageType TypeOf(IFrontEnd::Icon icon) {
    switch (icon) {
    case IFrontEnd::IconInformation:
        return GTK_MESSAGE_INFO;
    case IFrontEnd::IconQuestion:
        return GTK_MESSAGE_QUESTION;
    case IFrontEnd::IconError:
        return GTK_MESSAGE_ERROR;
    // Any other icon value shows as a warning.
    default:
        return GTK_MESSAGE_WARNING;
    }
}

IFrontEnd::Answer ShowDialog(const std::string& text, const std::string& caption,
                             IFrontEnd::Icon icon, IFrontEnd::Buttons buttons) {
    // Any buttons value other than yes/no or OK/cancel gets a single OK button.
    const GtkButtonsType kind = buttons == IFrontEnd::ButtonsYesNo      ? GTK_BUTTONS_YES_NO
                                : buttons == IFrontEnd::ButtonsOkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                        : GTK_BUTTONS_OK;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, TypeOf(icon), kind, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    switch (response) {
    case GTK_RESPONSE_YES:
        return IFrontEnd::AnswerYes;
    case GTK_RESPONSE_NO:
        return IFrontEnd::AnswerNo;
    case GTK_RESPONSE_OK:
        return IFrontEnd::AnswerOk;
    // Closing the dialog without pressing a button counts as No for a yes/no box and as Cancel for
    // the others, OK boxes included.
    default:
        return buttons == IFrontEnd::ButtonsYesNo ? IFrontEnd::AnswerNo : IFrontEnd::AnswerCancel;
    }
}

} // namespace

CWindowFrontEnd::CWindowFrontEnd() = default;
CWindowFrontEnd::~CWindowFrontEnd() = default;

bool CWindowFrontEnd::Available(int* argc, char*** argv) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An unset or empty variable counts as absent. With neither display named, no window can open,
    // so GTK is not started.
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return false;
    // gtk_init_check may remove the GTK options it consumes from argc and argv.
    if (!gtk_init_check(argc, argv))
        return false;
    g_mainThread = std::this_thread::get_id();
    return true;
}

IFrontEnd::Answer CWindowFrontEnd::MessageBox(const std::string& text, const std::string& caption,
                                              Icon icon, Buttons buttons) {
    // Every box is also a line on standard error, for logs and scripts.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (std::this_thread::get_id() == g_mainThread)
        return ShowDialog(text, caption, icon, buttons);
    // From the run's thread: the box is shown by the window's thread.
    struct Request {
        std::string text, caption;
        Icon icon;
        Buttons buttons;
        Answer answer = AnswerCancel;
        bool done = false;
        std::mutex lock{};
        std::condition_variable ready{};
    } request{text, caption, icon, buttons, AnswerCancel, false};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Request*>(data);
            const Answer answer = ShowDialog(r->text, r->caption, r->icon, r->buttons);
            std::lock_guard lock(r->lock);
            r->answer = answer;
            r->done = true;
            r->ready.notify_all();
            return G_SOURCE_REMOVE;
        },
        &request);
    std::unique_lock lock(request.lock);
    // The predicate covers spurious wakeups and a notify that comes before this wait starts.
    request.ready.wait(lock, [&] { return request.done; });
    return request.answer;
}

void CWindowFrontEnd::ShowAndEnd(const std::string& text, const std::string& caption, Icon icon,
                                 int exitCode) {
    MessageBox(text, caption, icon, ButtonsOk);
    nym::ExitProcess(exitCode);
}

void CWindowFrontEnd::PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) {
    struct Posted {
        CWindowFrontEnd* self;
        nym::Message message;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            // A message that arrives before RunMainWindow creates the dialog is dropped. The
            // Posted copy is freed either way.
            if (p->self->m_dialog)
                p->self->m_dialog->OnMessage(p->message.id, p->message.wParam, p->message.lParam);
            delete p;
            return G_SOURCE_REMOVE;
        },
        new Posted{this, {id, wParam, lParam}});
}

void CWindowFrontEnd::RunMainWindow() {
    // The dialog is set before gtk_main starts running idle callbacks, so messages already queued
    // reach it.
    m_dialog = std::make_unique<CUpdaterDlg>(*this);
    m_dialog->Show();
    gtk_main();
    nym::ExitProcess(0);
}
