#include "NoticeDlg.h"

#include "log/Log.h"

#include <webkit2/webkit2.h>

static const char kLogSource[] = "NoticeDlg";

bool CNoticeDlg::Create(GtkWidget* fixed, int x, int y, int width, int height,
                        const char* address) {
    m_fixed = fixed;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_view = webkit_web_view_new();
    g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    gtk_fixed_put(GTK_FIXED(fixed), m_view, x, y);
    // Escape never closes the notice: the view's window drops it.
    g_signal_connect(m_view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) {
                         return event->keyval == GDK_KEY_Escape ? TRUE : FALSE;
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), address);
    return true;
}

void CNoticeDlg::OnLoadChanged(GtkWidget*, int event, gpointer self) {
    // The "complete" state, also reached by an error page.
    if (event == WEBKIT_LOAD_FINISHED)
        static_cast<CNoticeDlg*>(self)->m_loaded = true;
}

void CNoticeDlg::PositionBrowser() {
    // The view has no border to hide here: it covers the frame exactly.
    gtk_widget_set_size_request(m_view, m_width, m_height);
    gtk_fixed_move(GTK_FIXED(m_fixed), m_view, m_x, m_y);
    gtk_widget_show(m_view);
}

bool CNoticeDlg::SetOpticalZoom(int percent) {
    if (!m_loaded)
        return false;
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(m_view), percent / 100.0);
    const double level = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(m_view));
    if (level <= 0)
        nymLog::LogError(nymLog::LogRecord(kLogSource, 104), "common",
                         "OLECMDID_OPTICAL_ZOOM work error");
    const int result = static_cast<int>(level * 100 + 0.5);
    if (result != percent)
        nymLog::LogError(nymLog::LogRecord(kLogSource, 109), "common",
                         "zoom invalid factor(need:%d, result:%d)", percent, result);
    return true;
}

bool CNoticeDlg::WaitForPage(int limitSeconds) {
    // Messages posted by the run are handled meanwhile; a quit is not lost
    // (the main loop has not started yet).
    const gint64 deadline =
        g_get_monotonic_time() + static_cast<gint64>(limitSeconds) * G_USEC_PER_SEC;
    while (!m_loaded && g_get_monotonic_time() < deadline) {
        if (!gtk_main_iteration_do(FALSE))
            g_usleep(5000);
    }
    return m_loaded;
}
