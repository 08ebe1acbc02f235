#include "UpdaterDlg.h"

#include "log/Log.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "source/nymFileMgr.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Option.h"
#include "updater/app/Revision.h"
#include "updater/app/UpdaterApp.h"

#include <algorithm>
#include <cairo-ft.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <iterator>
#include <optional>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include FT_FREETYPE_H

static const char kLogSource[] = "UpdaterDlg";

namespace {

void Trace(const char* marker) {
    nymLog::LogNotice(LOG_RECORD, "common", "%s", marker);
}

struct SkinSet {
    const char* normal;
    const char* over;
    const char* click;
};

const SkinSet kCloseButton{"close_button.bmp", "close_button_over.bmp", "close_button_click.bmp"};
const SkinSet kOptionButton{"option_button.bmp", "option_button_over.bmp",
                            "option_button_click.bmp"};
const SkinSet kExecuteButton{"gamestart_button.bmp", "gamestart_button_over.bmp",
                             "gamestart_button_click.bmp"};
const SkinSet kUnchecked{"checkBox.png", "checkBox_over.png", "checkBox_click.png"};
const SkinSet kChecked{"checkBoxChecked.png", "checkBoxChecked_over.png",
                       "checkBoxChecked_click.png"};

// Every image of the skin, checked at start-up so that no drawing ever finds one missing.
const char* const kSkinImages[] = {"background.jpg",
                                   "progBarPatchProcess.bmp",
                                   "progBarPatchProcess2.bmp",
                                   kCloseButton.normal,
                                   kCloseButton.over,
                                   kCloseButton.click,
                                   kOptionButton.normal,
                                   kOptionButton.over,
                                   kOptionButton.click,
                                   kExecuteButton.normal,
                                   kExecuteButton.over,
                                   kExecuteButton.click,
                                   kUnchecked.normal,
                                   kUnchecked.over,
                                   kUnchecked.click,
                                   kChecked.normal,
                                   kChecked.over,
                                   kChecked.click};

// The source of an image scaled to width x height. Its edges are padded: a
// smaller image would otherwise fade into transparency at its border.
void SetStretchedSource(cairo_t* cr, GdkPixbuf* image, double width, double height) {
    cairo_scale(cr, width / gdk_pixbuf_get_width(image), height / gdk_pixbuf_get_height(image));
    gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
}

// Cairo covers a control's last row and column with an image drawn at the
// control's own size; drawn one pixel larger, the image's last row and column
// would be cut off.
void DrawStretched(cairo_t* cr, GdkPixbuf* image, double width, double height) {
    if (!image)
        return;
    cairo_save(cr);
    SetStretchedSource(cr, image, width, height);
    cairo_paint(cr);
    cairo_restore(cr);
}

// A check-box image that fits its box is drawn at its own size, centred: the
// two boxes differ in size, and stretching a small image blurs it.
void DrawCheckBox(cairo_t* cr, GdkPixbuf* image, int width, int height) {
    if (!image)
        return;
    const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
    if (w > width || h > height) {
        DrawStretched(cr, image, width, height);
        return;
    }
    gdk_cairo_set_source_pixbuf(cr, image, (width - w) / 2, (height - h) / 2);
    cairo_paint(cr);
}

// Room kept free between a text that has to be set smaller and what is beside it.
constexpr int kTextGap = 4;
// Below this size a text is unreadable: it is cut with an ellipsis instead.
constexpr double kSmallestText = 9;

// The status line's rectangle: "x,y,width,height" in dialog units; none when
// empty or not four numbers.
std::optional<Rect> StatusLineRect(const std::string& value) {
    int x = 0, y = 0, w = 0, h = 0;
    char rest = 0;
    if (std::sscanf(value.c_str(), "%d ,%d ,%d ,%d %c", &x, &y, &w, &h, &rest) != 4 || w <= 0 ||
        h <= 0)
        return std::nullopt;
    return DialogRect(x, y, w, h);
}

bool Intersects(const Rect& a, double x1, double y1, double x2, double y2) {
    return a.left < x2 && x1 < a.right && a.top < y2 && y1 < a.bottom;
}

// The controls in the order Tab visits them; the notice is one stop.
constexpr int kFocusOrder[] = {CUpdaterDlg::kExecute,    CUpdaterDlg::kOption,
                               CUpdaterDlg::kClose,      CUpdaterDlg::kDirectlyRun,
                               CUpdaterDlg::kWindowMode, CUpdaterDlg::kNotice};

// How long the notice page may take before the frame says it is unavailable.
unsigned NoticeLimitMs() {
    if (const char* text = std::getenv("KESTRANE_NOTICE_TIMEOUT_MS"))
        return static_cast<unsigned>(std::atoi(text));
    return 15000;
}

} // namespace

CBufferDC::CBufferDC(cairo_t* target, const Rect& rect)
    : m_target(target), m_rect(rect),
      m_surface(cairo_surface_create_similar(cairo_get_target(target), CAIRO_CONTENT_COLOR_ALPHA,
                                             std::max(1, rect.Width()),
                                             std::max(1, rect.Height()))),
      m_cr(cairo_create(m_surface)) {}

CBufferDC::~CBufferDC() {
    cairo_destroy(m_cr);
    cairo_save(m_target);
    cairo_set_source_surface(m_target, m_surface, m_rect.left, m_rect.top);
    cairo_rectangle(m_target, m_rect.left, m_rect.top, m_rect.Width(), m_rect.Height());
    cairo_fill(m_target);
    cairo_restore(m_target);
    cairo_surface_destroy(m_surface);
}

CUpdaterDlg::CUpdaterDlg(nym::IMessageTarget& poster) : m_poster(poster), m_run(poster) {
    m_rects = {
        {kOption, DialogRect(251, 290, 52, 19)},     {kExecute, DialogRect(251, 249, 102, 38)},
        {kClose, DialogRect(305, 290, 48, 19)},      {kDirectlyRun, DialogRect(80, 293, 11, 12)},
        {kWindowMode, DialogRect(148, 293, 10, 11)}, {kTotal, DialogRect(23, 260, 212, 7)},
        {kCurrent, DialogRect(23, 280, 212, 7)},     {kNotice, DialogRect(123, 33, 235, 211)}};
    nymfile::FileMgr().Init(false);
    m_fontFile = nymfile::FileMgr().LoadDiskFile("release\\res\\2002.ttf", false);
    if (!m_fontFile)
        FatalErrorBox(175, nymfile::SystemPath("release\\res\\2002.ttf") + " is missing");
    static FT_Library library = nullptr;
    FT_Face face = nullptr;
    if ((!library && FT_Init_FreeType(&library) != 0) ||
        FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(m_fontFile->GetData()),
                           static_cast<FT_Long>(m_fontFile->GetSize()), 0, &face) != 0)
        FatalErrorBox(181, "error code #1");
    nymLog::LogNotice(LOG_RECORD, "common", "font loaded");
    m_font = cairo_ft_font_face_create_for_ft_face(face, 0);
    if (cairo_font_face_status(m_font) != CAIRO_STATUS_SUCCESS)
        FatalErrorBox(184, "error code #2");
    // Whether cairo can set the font is tried here, before the window shows:
    // a box opened while drawing would hang the window.
    if (!FontUsable())
        FatalErrorBox(428, "error code #3");
    // Texts are laid out by Pango, which shapes joined scripts, orders
    // right-to-left runs and takes letters the skin's font lacks (Hangul in
    // the default one) from the system's fonts. The skin's font comes first.
    m_family = face->family_name ? face->family_name : "";
    LoadSkinImages();
    const std::string statusLine = ConfigValueOrDefault("StatusLine");
    if (const std::optional<Rect> status = StatusLineRect(statusLine))
        m_rects[kStatusLine] = *status;
    else if (!statusLine.empty())
        nymLog::LogWarning(LOG_RECORD, "common", "StatusLine \"%s\" is not x,y,width,height",
                           statusLine.c_str());
    const std::optional<std::string> absolute =
        nym::RealPath(nymfile::SystemPath("release\\res\\2002.ttf"));
    if (absolute && FcConfigAppFontAddFile(FcConfigGetCurrent(),
                                           reinterpret_cast<const FcChar8*>(absolute->c_str()))) {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        if (PANGO_IS_FC_FONT_MAP(map))
            pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    }
}

CUpdaterDlg::~CUpdaterDlg() {
    if (m_tick)
        g_source_remove(m_tick);
    if (m_backdrop)
        cairo_surface_destroy(m_backdrop);
    for (auto& [name, image] : m_images)
        if (image)
            g_object_unref(image);
}

bool CUpdaterDlg::FontUsable() const {
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(probe);
    cairo_set_font_face(cr, m_font);
    cairo_set_font_size(cr, m_rects.at(kTotal).Height() + 1);
    const bool usable = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_destroy(probe);
    return usable;
}

GdkPixbuf* CUpdaterDlg::SkinImage(const std::string& name) const {
    auto it = m_images.find(name);
    return it == m_images.end() ? nullptr : it->second;
}

void CUpdaterDlg::LoadSkinImages() {
    // Before the window is shown: a box opened while drawing would hang it.
    for (const char* name : kSkinImages)
        LoadSkinImage(name);
}

void CUpdaterDlg::LoadSkinImage(const std::string& name) {
    const std::string path = "release\\res\\" + name;
    auto file = nymfile::FileMgr().LoadDiskFile(path, false);
    if (!file)
        FatalErrorBox(366, nymfile::SystemPath(path) + " is missing");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->GetData()),
                                file->GetSize(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image)
            g_object_ref(image);
    }
    g_object_unref(loader);
    if (image)
        nymLog::LogNotice(LOG_RECORD, "common", "%s loaded", path.c_str());
    else
        nymLog::LogError(nymLog::LogRecord(kLogSource, 377), "common", "failed to load %s",
                         path.c_str());
    m_files[name] = std::move(file);
    m_images[name] = image;
}

void CUpdaterDlg::Show() {
    Trace("#18");
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(m_window), ClientRect().Width(), ClientRect().Height());
    gtk_widget_set_size_request(m_window, ClientRect().Width(), ClientRect().Height());
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
    m_fixed = gtk_fixed_new();
    m_area = gtk_drawing_area_new();
    gtk_widget_set_size_request(m_area, ClientRect().Width(), ClientRect().Height());
    gtk_widget_add_events(m_area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                      GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                      GDK_LEAVE_NOTIFY_MASK);
    gtk_fixed_put(GTK_FIXED(m_fixed), m_area, 0, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_fixed);
    g_signal_connect(m_area, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(m_area, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(m_area, "enter-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(m_area, "leave-notify-event", G_CALLBACK(OnCrossing), this);
    g_signal_connect(m_area, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(m_area, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(m_window, "key-release-event", G_CALLBACK(OnKeyUp), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(OnFocusOut), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
    Trace("#19");
    gtk_window_set_icon_name(GTK_WINDOW(m_window), "applications-games");
    gtk_window_set_title(GTK_WINDOW(m_window), "Kestrane");
    Trace("#20");
    m_currentPercent = m_totalPercent = 0;
    m_caption = ConfigText("Cancel");
    Trace("#21");
    const Rect frame = m_rects[kNotice];
    Trace("#22");
    gtk_widget_show_all(m_window);
    if (ConfigText("Notice") != "None")
        ShowNotice(frame);
    Trace("#33");
    // The run starts at once: the notice page loads beside it.
    if (m_run.Start()) {
        m_run.Poster().PostText(kMsgVersion, VersionText(kLauncherVersion));
        m_run.Poster().PostText(kMsgRevision, "rev " + std::to_string(ReadRevision()));
    }
    // A stalled server posts nothing: the status line looks at the clock by itself.
    if (m_rects.count(kStatusLine))
        m_tick = g_timeout_add(500, OnTick, this);
    Trace("#34");
}

void CUpdaterDlg::ShowNotice(const Rect& frame) {
    const std::string& configured = ConfigText("FailedFlashPlayerInit");
    m_notice.Create(m_fixed, frame.left, frame.top, frame.Width(), frame.Height(),
                    ConfigText("Notice").c_str(), NoticeZoom(frame.Height()),
                    configured.empty() ? "The notice page could not be loaded." : configured,
                    NoticeLimitMs());
    Trace("#23");
    // The view is a child of the window's container from its creation on.
    Trace("#24");
    gtk_widget_set_size_request(m_notice.View(), frame.Width(), frame.Height());
    Trace("#26");
    m_notice.PositionBrowser();
    Trace("#27");
}

gboolean CUpdaterDlg::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<CUpdaterDlg*>(self)->Paint(cr);
    return TRUE;
}

PangoLayout* CUpdaterDlg::TextLayout(cairo_t* cr, const std::string& text, double size) const {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, (m_family + ",sans-serif").c_str());
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

double CUpdaterDlg::TextWidth(cairo_t* cr, const std::string& text, double size) const {
    PangoLayout* layout = TextLayout(cr, text, size);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

double CUpdaterDlg::FittingSize(cairo_t* cr, const std::string& text, double size, double room,
                                double* width) const {
    *width = TextWidth(cr, text, size);
    // Glyph positions are rounded to whole pixels, so the width does not
    // shrink quite in proportion: a few steps settle it. Never below the
    // smallest readable size: DrawText cuts what still does not fit.
    const double smallest = std::min(size, kSmallestText);
    for (int step = 0; step < 8 && *width > room && *width > 0 && room > 0 && size > smallest;
         ++step) {
        size = std::max(smallest, size * std::min(room / *width, 0.97));
        *width = TextWidth(cr, text, size);
    }
    if (room > 0)
        *width = std::min(*width, room);
    return size;
}

void CUpdaterDlg::DrawLabel(cairo_t* cr, const std::string& text, double size, double x, double top,
                            double right) {
    double width = 0;
    const double room = right - kTextGap - x;
    DrawText(cr, text, FittingSize(cr, text, size, room, &width), x, top, room, 127 / 255.0,
             127 / 255.0, 0);
}

void CUpdaterDlg::DrawText(cairo_t* cr, const std::string& text, double size, double x, double top,
                           double room, double r, double g, double b) {
    // The line's top where the font's ascent would put it, as the labels
    // have always been placed.
    cairo_set_font_face(cr, m_font);
    cairo_set_font_size(cr, size);
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    PangoLayout* layout = TextLayout(cr, text, size);
    // Only a text that does not fit gets a width: with one, a right-to-left
    // text would be set against the room's right edge.
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    if (room > 0 && logical.width > room * PANGO_SCALE) {
        pango_layout_set_width(layout, static_cast<int>(room * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    cairo_set_source_rgb(cr, r, g, b);
    cairo_move_to(cr, x, top + extents.ascent - baseline);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

cairo_surface_t* CUpdaterDlg::Backdrop(cairo_t* target) {
    // The background and the labels never change while the window's size
    // stays: scaled once (a large image costs a core when scaled per paint).
    const Rect client = ClientRect();
    if (m_backdrop && m_backdropWidth == client.Width() && m_backdropHeight == client.Height())
        return m_backdrop;
    if (m_backdrop)
        cairo_surface_destroy(m_backdrop);
    m_backdropWidth = client.Width();
    m_backdropHeight = client.Height();
    m_backdrop = cairo_surface_create_similar(cairo_get_target(target), CAIRO_CONTENT_COLOR,
                                              m_backdropWidth, m_backdropHeight);
    cairo_t* cr = cairo_create(m_backdrop);
    DrawStretched(cr, SkinImage("background.jpg"), client.Width(), client.Height());
    const double size = m_rects[kTotal].Height() + 1;
    // Each label ends before the next control on its row: a long one is
    // set smaller instead of running over a check box or a button.
    DrawLabel(cr, ConfigText("TotalFileProgress"), size, m_rects[kTotal].left,
              m_rects[kTotal].bottom, m_rects[kTotal].right + kTextGap);
    DrawLabel(cr, ConfigText("CurrentFileProgress"), size, m_rects[kCurrent].left,
              m_rects[kCurrent].bottom, m_rects[kDirectlyRun].left);
    DrawLabel(cr, ConfigText("SelectWindowMode"), size, m_rects[kWindowMode].right + size / 4,
              m_rects[kWindowMode].top, m_rects[kOption].left);
    DrawLabel(cr, ConfigText("DirectlyRun"), size, m_rects[kDirectlyRun].right + size / 4,
              m_rects[kDirectlyRun].top, m_rects[kWindowMode].left);
    cairo_destroy(cr);
    return m_backdrop;
}

void CUpdaterDlg::Paint(cairo_t* target) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(target, &x1, &y1, &x2, &y2);
    cairo_save(target);
    cairo_set_source_surface(target, Backdrop(target), 0, 0);
    cairo_paint(target);
    cairo_restore(target);
    // Only what the repainted area touches: a bar's update redraws the bar.
    for (int id : {kOption, kExecute, kClose, kDirectlyRun, kWindowMode, kTotal, kCurrent})
        if (Intersects(m_rects[id], x1, y1, x2, y2))
            DrawControl(target, id);
    auto status = m_rects.find(kStatusLine);
    if (status != m_rects.end() && Intersects(status->second, x1, y1, x2, y2))
        DrawStatusLine(target, status->second);
}

StatusLineParts CUpdaterDlg::StatusLineNow() {
    const TransferText text =
        DescribeTransfer(m_run.Poster().Transfer(), ConfigTextOrDefault("WaitingForServer"));
    return {m_run.Poster().StatusText(), text.bytes, text.speed, text.measured, text.time};
}

std::string CUpdaterDlg::StatusLineText() {
    return FullStatusLine(StatusLineNow());
}

void CUpdaterDlg::DrawStatusLine(cairo_t* target, const Rect& rect) {
    CBufferDC buffer(target, rect);
    cairo_t* cr = buffer.Context();
    cairo_set_source_surface(cr, Backdrop(target), -rect.left, -rect.top);
    cairo_paint(cr);
    const StatusLineParts parts = StatusLineNow();
    m_statusShown = FullStatusLine(parts);
    const double size = std::max(kSmallestText, rect.Height() - 1.0);
    const std::string text = FitStatusLine(
        parts, [&](const std::string& line) { return TextWidth(cr, line, size) <= rect.Width(); });
    DrawText(cr, text, size, 0, 0, rect.Width(), 200 / 255.0, 190 / 255.0, 120 / 255.0);
}

void CUpdaterDlg::RefreshStatusLine() {
    if (m_rects.count(kStatusLine) && StatusLineText() != m_statusShown)
        Redraw(kStatusLine);
}

gboolean CUpdaterDlg::OnTick(gpointer self) {
    static_cast<CUpdaterDlg*>(self)->RefreshStatusLine();
    return G_SOURCE_CONTINUE;
}

void CUpdaterDlg::DrawControl(cairo_t* target, int id) {
    const Rect& rect = m_rects[id];
    CBufferDC buffer(target, rect);
    cairo_t* cr = buffer.Context();
    const int w = rect.Width(), h = rect.Height();
    if (id == kTotal || id == kCurrent) {
        const int percent = id == kTotal ? m_totalPercent : m_currentPercent;
        DrawStretched(cr, SkinImage("progBarPatchProcess.bmp"), w, h);
        GdkPixbuf* fill = SkinImage("progBarPatchProcess2.bmp");
        if (fill && percent > 0) {
            const BarFill widths = BarFillWidths(gdk_pixbuf_get_width(fill), w, percent);
            if (widths.sourceWidth > 0 && widths.destWidth > 0) {
                cairo_save(cr);
                cairo_rectangle(cr, 0, 0, widths.destWidth, h);
                cairo_clip(cr);
                cairo_scale(cr, static_cast<double>(widths.destWidth) / widths.sourceWidth,
                            static_cast<double>(h) / gdk_pixbuf_get_height(fill));
                gdk_cairo_set_source_pixbuf(cr, fill, 0, 0);
                cairo_paint(cr);
                cairo_restore(cr);
            }
        }
        return;
    }
    int pointerX = 0, pointerY = 0;
    if (GdkWindow* window = gtk_widget_get_window(m_area)) {
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
        gdk_window_get_device_position(window, pointer, &pointerX, &pointerY, nullptr);
    }
    m_hover[id] = rect.Contains(pointerX, pointerY);
    const int state = (m_pressed == id && m_pressedInside) ? 2 : m_hover[id] ? 1 : 0;
    auto pick = [&](const SkinSet& set) {
        return state == 2 ? set.click : state == 1 ? set.over : set.normal;
    };
    if (id == kDirectlyRun || id == kWindowMode) {
        const bool checked = id == kDirectlyRun ? Options().DirectlyRun : Options().WindowMode;
        DrawCheckBox(cr, SkinImage(pick(checked ? kChecked : kUnchecked)), w, h);
        DrawFocusRing(cr, id, w, h);
        return;
    }
    const SkinSet& set = id == kClose    ? kCloseButton
                         : id == kOption ? kOptionButton
                                         : kExecuteButton;
    DrawStretched(cr, SkinImage(pick(set)), w, h);
    DrawFocusRing(cr, id, w, h);
    const std::string text = Utf8Prefix(id == kClose    ? ConfigText("Close")
                                        : id == kOption ? ConfigText("Option")
                                                        : m_caption,
                                        128);
    double size = 0.4 * h;
    // Centred on the text's measured width, whatever its script; a caption
    // too long for its button is set smaller, and below a readable size cut
    // with an ellipsis.
    double width = 0;
    size = FittingSize(cr, text, size, w - 2 * kTextGap, &width);
    cairo_set_font_face(cr, m_font);
    cairo_set_font_size(cr, size);
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    DrawText(cr, text, size, CaptionLeft(w, width), h / 2 - extents.height / 2 + 1,
             w - 2 * kTextGap, 1, 1, 1);
}

void CUpdaterDlg::DrawFocusRing(cairo_t* cr, int id, int width, int height) const {
    if (id != m_focus)
        return;
    // A dotted frame just inside the control, light on the dark skin.
    const double dash[] = {2, 2};
    cairo_save(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_source_rgb(cr, 1, 1, 1);
    const double inset = id == kDirectlyRun || id == kWindowMode ? 0.5 : 2.5;
    cairo_rectangle(cr, inset, inset, width - 2 * inset, height - 2 * inset);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void CUpdaterDlg::MoveFocus(bool forward) {
    const int count = static_cast<int>(std::size(kFocusOrder));
    const int current = FocusInNotice() ? kNotice : m_focus;
    int at = forward ? -1 : count;
    for (int i = 0; i < count; ++i)
        if (kFocusOrder[i] == current)
            at = i;
    int next = kFocusOrder[(at + (forward ? 1 : count - 1)) % count];
    if (next == kNotice && !m_notice.View())
        next = kFocusOrder[(at + (forward ? 2 : count - 2)) % count];
    const int previous = m_focus;
    m_focus = next;
    if (previous && previous != kNotice)
        Redraw(previous);
    if (next == kNotice) {
        gtk_widget_grab_focus(m_notice.View());
        return;
    }
    // The page gives the keys back: they reach the skin's controls.
    gtk_window_set_focus(GTK_WINDOW(m_window), nullptr);
    Redraw(next);
}

int CUpdaterDlg::ControlAt(double x, double y) const {
    for (int id : {kOption, kExecute, kClose, kDirectlyRun, kWindowMode})
        if (m_rects.at(id).Contains(x, y))
            return id;
    return 0;
}

void CUpdaterDlg::Redraw(int id) {
    const Rect& r = m_rects[id];
    gtk_widget_queue_draw_area(m_area, r.left, r.top, r.Width() + 1, r.Height() + 1);
}

bool CUpdaterDlg::InputHeld(guint state) const {
    // The right button's state is the one the event carries, so it cannot
    // stick when the button is released elsewhere.
    return m_escapeHeld || (state & GDK_BUTTON3_MASK);
}

bool CUpdaterDlg::FocusInNotice() const {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(m_window));
    GtkWidget* view = m_notice.View();
    return view && focus && (focus == view || gtk_widget_is_ancestor(focus, view));
}

void CUpdaterDlg::TrackHover(double x, double y) {
    for (int id : {kClose, kOption, kExecute, kWindowMode, kDirectlyRun})
        if (m_hover[id] != m_rects[id].Contains(x, y))
            Redraw(id);
    if (m_pressed) {
        const bool inside = m_rects[m_pressed].Contains(x, y);
        if (inside != m_pressedInside) {
            m_pressedInside = inside;
            Redraw(m_pressed);
        }
    }
}

gboolean CUpdaterDlg::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    auto* dlg = static_cast<CUpdaterDlg*>(self);
    if (!dlg->InputHeld(event->state))
        dlg->TrackHover(event->x, event->y);
    return TRUE;
}

gboolean CUpdaterDlg::OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
    // Moving between the notice and the skin crosses without a motion on
    // the skin: a control left for the notice, or entered from it, changes
    // its look here. Leaving the window itself keeps the control as it was.
    auto* dlg = static_cast<CUpdaterDlg*>(self);
    const Rect client = ClientRect();
    if (!dlg->InputHeld(event->state) && client.Contains(event->x, event->y))
        dlg->TrackHover(event->x, event->y);
    return FALSE;
}

gboolean CUpdaterDlg::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
    // Escape released in another window is never seen here.
    static_cast<CUpdaterDlg*>(self)->m_escapeHeld = false;
    return FALSE;
}

gboolean CUpdaterDlg::OnPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* dlg = static_cast<CUpdaterDlg*>(self);
    if (dlg->InputHeld(event->state) || event->button != 1 || event->type != GDK_BUTTON_PRESS)
        return TRUE;
    const int id = dlg->ControlAt(event->x, event->y);
    if (!id) {
        // The window moves by any point of its background.
        gtk_window_begin_move_drag(GTK_WINDOW(dlg->m_window), 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
        return TRUE;
    }
    dlg->m_pressed = id;
    dlg->m_pressedInside = true;
    dlg->Redraw(id);
    return TRUE;
}

gboolean CUpdaterDlg::OnRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* dlg = static_cast<CUpdaterDlg*>(self);
    if (event->button != 1 || !dlg->m_pressed)
        return TRUE;
    const int id = dlg->m_pressed;
    const bool inside = dlg->m_rects[id].Contains(event->x, event->y);
    dlg->m_pressed = 0;
    dlg->Redraw(id);
    if (inside && !dlg->InputHeld(event->state))
        dlg->Command(id);
    return TRUE;
}

gboolean CUpdaterDlg::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* dlg = static_cast<CUpdaterDlg*>(self);
    if (event->keyval == GDK_KEY_Escape) {
        dlg->m_escapeHeld = true;
        return TRUE; // never closes anything, in the notice neither
    }
    if (dlg->InputHeld(event->state))
        return TRUE;
    // Tab and Shift+Tab move the focus ring; the notice is one stop.
    if ((event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab ||
         event->keyval == GDK_KEY_KP_Tab) &&
        !(event->state & GDK_CONTROL_MASK)) {
        dlg->MoveFocus(event->keyval != GDK_KEY_ISO_Left_Tab && !(event->state & GDK_SHIFT_MASK));
        return TRUE;
    }
    // Space and Enter activate the control with the ring; in the notice
    // they belong to the page (Enter submits its forms).
    const bool activate = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                          event->keyval == GDK_KEY_space || event->keyval == GDK_KEY_KP_Space;
    if (activate && !dlg->FocusInNotice()) {
        if (dlg->m_focus && dlg->m_focus != kNotice)
            dlg->Command(dlg->m_focus);
        return TRUE;
    }
    // Ctrl+Shift+O asks for the pack archive rebuild, Ctrl+Shift+R for a
    // repair; the run does either when it is idle (after the update).
    if ((event->state & GDK_CONTROL_MASK) && (event->state & GDK_SHIFT_MASK)) {
        switch (gdk_keyval_to_lower(event->keyval)) {
        case GDK_KEY_o:
            dlg->m_run.RequestOptimization();
            return TRUE;
        case GDK_KEY_r:
            dlg->m_run.RequestRepair();
            return TRUE;
        default:
            break;
        }
    }
    return FALSE;
}

gboolean CUpdaterDlg::OnKeyUp(GtkWidget*, GdkEventKey* event, gpointer self) {
    if (event->keyval == GDK_KEY_Escape) {
        static_cast<CUpdaterDlg*>(self)->m_escapeHeld = false;
        return TRUE;
    }
    return FALSE; // releases reach the notice page
}

bool CUpdaterDlg::WarnIfWriting() {
    std::string warning;
    const CWriteMarks& marks = m_run.WriteMarks();
    if (marks.Held(CWriteMarks::merging))
        warning = ConfigText("MergingWarning");
    else if (marks.Held(CWriteMarks::repairing))
        warning = ConfigTextOrDefault("RepairingWarning");
    else if (marks.Held(CWriteMarks::replacing))
        warning = ConfigText("Optimizefinishingwarning");
    if (warning.empty())
        return false;
    FrontEnd().MessageBox(warning, AppTitle(), IFrontEnd::IconExclamation, IFrontEnd::ButtonsOk);
    return true;
}

void CUpdaterDlg::Command(int id) {
    switch (id) {
    case kClose:
        if (!WarnIfWriting())
            nym::ExitProcess(0);
        break;
    case kExecute:
        nymLog::LogNotice(LOG_RECORD, "patch", "click execute button when %s state",
                          m_caption.c_str());
        if (m_caption == ConfigText("Cancel")) {
            if (m_run.HasThread()) {
                m_run.Suspend();
                const auto answer =
                    FrontEnd().MessageBox(ConfigText("CancelQuestion"), AppTitle(),
                                          IFrontEnd::IconQuestion, IFrontEnd::ButtonsYesNo);
                // The flag is set before the run goes on, and nothing here
                // waits for the run: the window's loop never blocks on it.
                if (answer == IFrontEnd::AnswerYes) {
                    m_run.ResumeStopped();
                    // Set here rather than posted: a Start the run has posted
                    // and not yet been shown comes after it and stands. One
                    // shown while the question was open stands too: the run
                    // had already completed, and Update would then do nothing.
                    if (m_caption == ConfigText("Cancel"))
                        OnMessage(kMsgCaption, m_run.Poster().TextParam(ConfigText("Update")), 0);
                } else {
                    m_run.Resume();
                }
            }
        } else if (m_caption == ConfigText("Update")) {
            if (!m_run.HasThread()) {
                m_run.Poster().PostText(kMsgCaption, ConfigText("Cancel"));
                m_run.Start();
            }
        } else if (m_caption == ConfigText("Start")) {
            // The game would read what a repair is writing, and the launcher
            // ends with it.
            if (WarnIfWriting())
                break;
            // A repair or rebuild asked for and not done is not silently
            // forgotten when the game starts first.
            if (m_run.IdleWorkUnfinished())
                FrontEnd().MessageBox(ConfigTextOrDefault("RequestDropped"), AppTitle(),
                                      IFrontEnd::IconInformation, IFrontEnd::ButtonsOk);
            RunGame();
            nym::ExitProcess(0);
        }
        break;
    case kOption:
        OpenGameSettings();
        break;
    case kDirectlyRun:
    case kWindowMode:
        (id == kDirectlyRun ? Options().DirectlyRun : Options().WindowMode) ^= 1;
        Redraw(id);
        SaveOptions();
        break;
    default:
        break;
    }
}

void CUpdaterDlg::OnMessage(unsigned id, uintptr_t wParam, intptr_t) {
    switch (id) {
    case kMsgCurrentPercent:
        m_currentPercent = static_cast<int>(wParam);
        Redraw(kCurrent);
        break;
    case kMsgTotalPercent:
        m_totalPercent = static_cast<int>(wParam);
        Redraw(kTotal);
        break;
    case kMsgStatus:
    case kMsgBytes:
        RefreshStatusLine();
        break;
    case kMsgCaption:
        m_caption = *reinterpret_cast<const std::string*>(wParam);
        Redraw(kExecute);
        break;
    default:
        break;
    }
}
