// The publisher's notice page in a WebKitWebView placed over the window's
// notice frame, zoomed so that a page drawn for 317 pixels fills the frame.
// The view shows the page and what it links to, nothing else: no context
// menu, no downloads, and pages it would open in a new window go to the
// player's web browser.
#pragma once

#include <gtk/gtk.h>
#include <string>

// The frame's colour until the page paints, and the error text's background.
constexpr int kDarkRed = 0x10, kDarkGreen = 0x14, kDarkBlue = 0x10;

class CNoticeDlg {
public:
    ~CNoticeDlg();
    // Creates the view as a child of the fixed container at the frame and
    // starts loading the address. The zoom is applied when the page has
    // loaded; a page that fails, or is still loading after the limit, is
    // replaced by the short error text.
    bool Create(GtkWidget* fixed, int x, int y, int width, int height, const char* address,
                int zoom, std::string errorText, unsigned limitMs);
    // Fits the view to the frame.
    void PositionBrowser();
    // False while the page is not completely loaded; otherwise applies the zoom.
    bool SetOpticalZoom(int percent);
    GtkWidget* View() const { return m_view; }

private:
    static void OnLoadChanged(GtkWidget*, int event, gpointer self);
    static gboolean OnLoadFailed(GtkWidget*, int event, char* uri, GError* error, gpointer self);
    static gboolean OnLoadLimit(gpointer self);
    static gboolean OnDecidePolicy(GtkWidget*, gpointer decision, int type, gpointer self);
    void ShowError();

    GtkWidget* m_fixed = nullptr;
    GtkWidget* m_view = nullptr;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    int m_zoom = 100;
    std::string m_errorText;
    bool m_loaded = false;
    bool m_showingError = false;
    guint m_limitTimer = 0;
};
