// The skinned main window: background, labels, owner-drawn buttons, check
// boxes and progress bars, the notice page, and the commands of its controls.
#pragma once

#include "NoticeDlg.h"
#include "SkinLayout.h"
#include "source/nymFile.h"
#include "updater/run/UpdateRun.h"

#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>

// One off-screen surface per drawing, copied to the target in one step.
class CBufferDC {
public:
    CBufferDC(cairo_t* target, const Rect& rect);
    ~CBufferDC();
    cairo_t* Context() { return m_cr; }

private:
    cairo_t* m_target;
    Rect m_rect;
    cairo_surface_t* m_surface;
    cairo_t* m_cr;
};

class CUpdaterDlg {
public:
    enum Control {
        kOption = 1011,
        kExecute = 1012,
        kClose = 1013,
        kDirectlyRun = 1015,
        kWindowMode = 1016,
        kTotal = 1019,
        kCurrent = 1020,
        kNotice = 1014,
        kStatusLine = 1021 // drawn on the skin, not a control
    };

    explicit CUpdaterDlg(nym::IMessageTarget& poster);
    ~CUpdaterDlg();
    void Show();
    void OnMessage(unsigned id, uintptr_t wParam, intptr_t lParam);
    GtkWidget* Window() const { return m_window; }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnKeyUp(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self);
    static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }
    static gboolean OnTick(gpointer self);

    // Every skin image is read at start-up; a missing one ends the launcher
    // with its box before the window shows.
    void LoadSkinImages();
    bool FontUsable() const;
    void LoadSkinImage(const std::string& name);
    GdkPixbuf* SkinImage(const std::string& name) const;
    // The background with the labels, at the window's size, made once.
    cairo_surface_t* Backdrop(cairo_t* target);
    void Paint(cairo_t* cr);
    void DrawControl(cairo_t* cr, int id);
    void DrawFocusRing(cairo_t* cr, int id, int width, int height) const;
    // The status line: the run's status, then the transfer's figures.
    StatusLineParts StatusLineNow();
    std::string StatusLineText();
    void DrawStatusLine(cairo_t* target, const Rect& rect);
    void RefreshStatusLine();
    // A room above 0 cuts a longer text with an ellipsis.
    void DrawText(cairo_t* cr, const std::string& text, double size, double x, double top,
                  double room, double r, double g, double b);
    PangoLayout* TextLayout(cairo_t* cr, const std::string& text, double size) const;
    double TextWidth(cairo_t* cr, const std::string& text, double size) const;
    // The size at which the text fits the room (its width then in *width).
    double FittingSize(cairo_t* cr, const std::string& text, double size, double room,
                       double* width) const;
    void DrawLabel(cairo_t* cr, const std::string& text, double size, double x, double top,
                   double right);
    int ControlAt(double x, double y) const;
    void TrackHover(double x, double y);
    bool InputHeld(guint state) const;
    bool FocusInNotice() const;
    void Redraw(int id);
    void MoveFocus(bool forward);
    void Command(int id);
    // Shows why the launcher may not end now (game files are being
    // written); false when it may.
    bool WarnIfWriting();
    void ShowNotice(const Rect& frame);

    nym::IMessageTarget& m_poster;
    CUpdateRun m_run;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_fixed = nullptr;
    GtkWidget* m_area = nullptr;
    CNoticeDlg m_notice;
    std::map<int, Rect> m_rects;
    std::map<std::string, std::unique_ptr<nymfile::CFileMem>> m_files;
    std::map<std::string, GdkPixbuf*> m_images;
    std::unique_ptr<nymfile::CFileMem> m_fontFile;
    cairo_font_face_t* m_font = nullptr;
    std::string m_family; // the skin font's family, first in every text
    cairo_surface_t* m_backdrop = nullptr;
    int m_backdropWidth = 0, m_backdropHeight = 0;
    std::string m_statusShown;
    guint m_tick = 0;
    int m_focus = 0; // the control with the focus ring; 0 before the first Tab
    int m_currentPercent = 0;
    int m_totalPercent = 0;
    std::string m_caption;
    std::map<int, bool> m_hover;
    int m_pressed = 0;
    bool m_pressedInside = false;
    // Escape is down: input is dropped until it is released, here or (as
    // the focus went with it) in another window.
    bool m_escapeHeld = false;
};
