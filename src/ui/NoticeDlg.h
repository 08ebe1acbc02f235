// The publisher's notice page in a WebKitWebView placed over the window's
// notice frame, zoomed so that a page drawn for 317 pixels fills the frame.
#pragma once

#include <gtk/gtk.h>

class CNoticeDlg {
public:
    // Creates the view as a child of the fixed container at the frame and
    // navigates to the address.
    bool Create(GtkWidget* fixed, int x, int y, int width, int height, const char* address);
    // Fits the view to the frame.
    void PositionBrowser();
    // False while the page is not completely loaded; otherwise applies the zoom.
    bool SetOpticalZoom(int percent);
    // Runs the main loop until the page is loaded or the limit passes; false after the limit.
    bool WaitForPage(int limitSeconds);
    GtkWidget* View() const { return m_view; }

private:
    static void OnLoadChanged(GtkWidget*, int event, gpointer self);

    GtkWidget* m_fixed = nullptr;
    GtkWidget* m_view = nullptr;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    bool m_loaded = false;
};
