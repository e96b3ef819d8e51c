#pragma once
// The title and subtitle of the content list's header: the title in 28 px bold ink, the subtitle in
// 15 px secondary grey, side by side on the title's baseline with 14 px between them.
//
// The header shares its row with one or two wide buttons, so at ordinary window widths the two texts
// often do not fit side by side (a search with both buttons at 1180 px leaves about 430 px for them).
// Rather than cut the subtitle, which holds the counts, the subtitle then moves onto its own line
// below the title; the widget says so through heightForWidth(). Only a text longer than the whole
// width is cut, with an ellipsis at its end, and the widget's tooltip then gives the full texts.

#include <QFont>
#include <QPointF>
#include <QString>
#include <QWidget>

namespace kobalind::app {

class HeaderTitles final : public QWidget {
    Q_OBJECT
  public:
    explicit HeaderTitles(QWidget* parent = nullptr);

    void setTitles(const QString& title, const QString& subtitle);
    QString title() const { return title_; }
    QString subtitle() const { return subtitle_; }

    // Where the two texts go at a given width, as painted: the texts as shown (cut when longer than
    // the width) and the left ends of their baselines.
    struct Lines {
        QString title;
        QString subtitle;
        QPointF titleBaseline;
        QPointF subtitleBaseline;
        bool stacked = false; // the subtitle on a line of its own below the title
        qreal height = 0;
    };
    Lines lines(qreal width) const;
    // The lines at the widget's own width.
    Lines shown() const { return lines(width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();

    static constexpr qreal spacing = 14;
    QFont titleFont_;
    QFont subtitleFont_;
    QString title_;
    QString subtitle_;
};

} // namespace kobalind::app
