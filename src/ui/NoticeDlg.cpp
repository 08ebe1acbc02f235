#include "NoticeDlg.h"

#include "log/Log.h"
#include "platform/Text.h"

#include <cstdio>
#include <webkit2/webkit2.h>

static const char kLogSource[] = "NoticeDlg";

namespace {

// Only web addresses are handed to the player's browser: another scheme
// could start whatever program claims it.
bool IsWebAddress(const char* uri) {
    return uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

// Addresses a page builds its own content from (frames, generated pages).
bool IsPageContent(const char* uri) {
    return uri && (g_str_has_prefix(uri, "about:") || g_str_has_prefix(uri, "data:") ||
                   g_str_has_prefix(uri, "blob:"));
}

// The skin's dark colour as a CSS colour.
std::string DarkColour() {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", kDarkRed, kDarkGreen, kDarkBlue);
    return text;
}

std::string HtmlEscaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

} // namespace

CNoticeDlg::~CNoticeDlg() {
    if (m_limitTimer)
        g_source_remove(m_limitTimer);
}

bool CNoticeDlg::Create(GtkWidget* fixed, int x, int y, int width, int height, const char* address,
                        int zoom, std::string errorText, unsigned limitMs) {
    m_fixed = fixed;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_zoom = zoom;
    m_errorText = std::move(errorText);
    m_view = webkit_web_view_new();
    // Until the page paints, the frame is the skin's dark colour, not a white box.
    const GdkRGBA dark{kDarkRed / 255.0, kDarkGreen / 255.0, kDarkBlue / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(m_view), &dark);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    // The view's own menu would offer Back, Reload and saving links.
    g_signal_connect(
        m_view, "context-menu",
        G_CALLBACK(+[](GtkWidget*, gpointer, gpointer, gpointer, gpointer) { return TRUE; }),
        nullptr);
    // The page stays inside its frame: no print dialog over the launcher, no
    // fullscreen of the launcher's window, no permission (location,
    // notifications, camera, microphone) and no file chooser.
    g_signal_connect(m_view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*) {
                         nymLog::LogNotice(LOG_RECORD, "common", "notice print refused");
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(m_view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*) {
                         nymLog::LogNotice(LOG_RECORD, "common", "notice fullscreen refused");
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(m_view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request) {
                         nymLog::LogNotice(LOG_RECORD, "common", "notice permission refused");
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // alert, confirm and prompt: a page's own dialogs could push the fixed
    // window wider or wait for an answer; they are answered as dismissed.
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*) {
                         nymLog::LogNotice(LOG_RECORD, "common", "notice dialog refused");
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(m_view, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request) {
                         webkit_file_chooser_request_cancel(request);
                         return TRUE;
                     }),
                     nullptr);
    // A download the page starts anyway (a link with a download attribute) is stopped.
    g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(m_view)), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         nymLog::LogNotice(LOG_RECORD, "common", "notice download refused");
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    gtk_fixed_put(GTK_FIXED(fixed), m_view, x, y);
    nymLog::LogNotice(LOG_RECORD, "common", "notice page %s",
                      nym::WithoutCredentials(address).c_str());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), address);
    // A server that accepts and never answers would leave a white frame.
    m_limitTimer = g_timeout_add(limitMs, OnLoadLimit, this);
    return true;
}

void CNoticeDlg::OnLoadChanged(GtkWidget*, int event, gpointer self) {
    // The "complete" state, also reached by an error page.
    auto* dlg = static_cast<CNoticeDlg*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && !dlg->m_showingError) {
        // An error status (a missing or failing page) is the server's page,
        // not the publisher's: the frame says the notice is unavailable.
        WebKitWebResource* page = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(dlg->m_view));
        WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
        const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
        if (status >= 400) {
            nymLog::LogNotice(LOG_RECORD, "common", "notice page answered %u", status);
            dlg->ShowError();
        }
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    dlg->m_loaded = true;
    if (dlg->m_limitTimer && !dlg->m_showingError) {
        g_source_remove(dlg->m_limitTimer);
        dlg->m_limitTimer = 0;
    }
    dlg->SetOpticalZoom(dlg->m_zoom);
}

gboolean CNoticeDlg::OnLoadFailed(GtkWidget*, int, char* uri, GError* error, gpointer self) {
    auto* dlg = static_cast<CNoticeDlg*>(self);
    // A refused download or a link handed to the browser is not a failure of the page.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        dlg->m_showingError)
        return FALSE;
    nymLog::LogNotice(LOG_RECORD, "common", "notice page %s failed: %s",
                      nym::WithoutCredentials(uri ? uri : "").c_str(), error ? error->message : "");
    dlg->ShowError();
    return TRUE;
}

gboolean CNoticeDlg::OnLoadLimit(gpointer self) {
    auto* dlg = static_cast<CNoticeDlg*>(self);
    dlg->m_limitTimer = 0;
    if (!dlg->m_loaded) {
        nymLog::LogNotice(LOG_RECORD, "common", "notice page still loading, shown as unavailable");
        dlg->ShowError();
    }
    return G_SOURCE_REMOVE;
}

void CNoticeDlg::ShowError() {
    m_showingError = true;
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(m_view));
    const std::string html = "<html><head><meta charset=\"utf-8\"></head>"
                             "<body style=\"margin:0;background:" +
                             DarkColour() +
                             ";color:#d8d4b0;font:15px sans-serif;"
                             "display:flex;align-items:center;justify-content:center;height:100vh;"
                             "text-align:center;padding:0 16px;box-sizing:border-box\">" +
                             HtmlEscaped(m_errorText) + "</body></html>";
    webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(m_view), html.c_str(), "about:blank",
                                        nullptr);
}

gboolean CNoticeDlg::OnDecidePolicy(GtkWidget*, gpointer decision, int type, gpointer) {
    auto* policy = static_cast<WebKitPolicyDecision*>(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(policy));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Only a page the player asked for: a click, not a script opening windows by itself.
        if (IsWebAddress(uri) && webkit_navigation_action_is_user_gesture(action)) {
            // The desktop's handler for web addresses, the one xdg-open would pick.
            GError* error = nullptr;
            if (gtk_show_uri_on_window(nullptr, uri, GDK_CURRENT_TIME, &error)) {
                nymLog::LogNotice(LOG_RECORD, "common", "notice link opened in the browser: %s",
                                  nym::WithoutCredentials(uri).c_str());
            } else {
                nymLog::LogNotice(LOG_RECORD, "common", "no web browser for %s: %s",
                                  nym::WithoutCredentials(uri).c_str(),
                                  error ? error->message : "");
                g_clear_error(&error);
            }
        }
        webkit_policy_decision_ignore(policy);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // A link to another scheme (mail, a game store, a local file) cannot
        // be shown here: followed, it would fail and replace the page with
        // the error text. It is not handed on either (see IsWebAddress).
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(policy));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!IsWebAddress(uri) && !IsPageContent(uri)) {
            nymLog::LogNotice(LOG_RECORD, "common", "notice link not followed: %s",
                              nym::WithoutCredentials(uri ? uri : "").c_str());
            webkit_policy_decision_ignore(policy);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would become a download.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(policy))) {
            webkit_policy_decision_ignore(policy);
            return TRUE;
        }
    }
    return FALSE;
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
