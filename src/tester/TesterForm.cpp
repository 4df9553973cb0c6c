/*
 * Builds the tester window in code as a tab control with three pages. The Main page holds the map
 * view, the path settings, the pattern preview and, past a splitter, the region image and the
 * result list. The other two pages are the grayscale test and the Options. TAlignLayout places
 * every control from its designed size. Each user command goes through Run, which hands a
 * presenter method to RunCommand and closes the window once a cancelled calculation has stopped.
 * The constructor makes the controls, events, tab order, path helpers and result commands before
 * the presenter. LateInit then fills the default paths and restores the saved state while
 * pattern-change commands are held back.
 */
#include "TesterForm.h"

#include "AlignLayout.h"
#include "CommandGuard.h"
#include "cbAppData.h"
#include "cvIniFile.h"
#include "ngcAppUtils.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCompleter>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QStyledItemDelegate>
#include <QTabWidget>

#include <cstdio>

TfrmTester* frmTester = nullptr;

namespace {

// Tahoma 8 point, as designed; where it is missing, an installed face of about its width, so
// that the designed places of labels and the controls beside them still fit. The face is named
// as installed, so that the name saved with the window's state finds it again.
QFont DesignedFont() {
  QFont font;
  for (const char* family :
       {"Tahoma", "Liberation Sans", "Arimo", "Nimbus Sans", "Arial", "Helvetica"}) {
    // The first family in the list that the font database knows is used. When none is installed,
    // the default family stays, still at 8 points.
    if (QFontDatabase::hasFamily(QLatin1String(family))) {
      font.setFamily(QLatin1String(family));
      break;
    }
  }
  font.setPointSize(8);
  return font;
}

// A panel: with the platform's raised outer bevel of one pixel, or flat.
QFrame* NewPanel(QWidget* Parent, const QString& Name, bool Bevel) {
  auto* panel = new QFrame(Parent);
  panel->setObjectName(Name);
  if (Bevel) {
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setLineWidth(1);
  } else {
    panel->setFrameShape(QFrame::NoFrame);
  }
  return panel;
}

// The width a spin edit needs to show its widest value whole: the text, the frame and the arrows.
int SpinWidth(const QSpinBox& Spin) {
  const QFontMetrics metrics(Spin.font());
  // Both ends are measured, because a minimum with a minus sign can be wider than the maximum.
  const int text = std::max(metrics.horizontalAdvance(QString::number(Spin.maximum())),
                            metrics.horizontalAdvance(QString::number(Spin.minimum())));
  QStyleOptionSpinBox option;
  option.initFrom(&Spin);
  option.frame = true;
  const QRect field =
      Spin.style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, &Spin);
  // What the frame and the arrows take, at the spin edit's present width.
  const int around = Spin.width() - field.width();
  // The result is the widest value's text, plus the frame and arrows, plus 4 pixels. For example,
  // a spin edit 60 wide whose edit field is 40 leaves 20 around it; with its widest value 30 wide,
  // the result is 54.
  return text + around + 4;
}

// Sets the object name and returns the same pointer, so a control is made, named and stored in one
// expression. A name such as lblResults is found again later by findChild.
template <class T> T* Named(T* Control, const QString& Name) {
  Control->setObjectName(Name);
  return Control;
}

// Rows of a fixed height in a list box.
class TItemHeightDelegate : public QStyledItemDelegate {
public:
  TItemHeightDelegate(int Height, QObject* Parent) : QStyledItemDelegate(Parent), FHeight(Height) {}
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    // Only the height is replaced; the width stays the one the style asks for.
    return QSize(QStyledItemDelegate::sizeHint(Option, Index).width(), FHeight);
  }

private:
  int FHeight;
};

// Whether a dropped file is something the image loader may read: a format a decoder recognises
// by the content, or one of the loader's own containers.
bool IsImageFile(const QString& Path) {
  const QFileInfo info(Path);
  // Folders and missing paths are refused before any suffix is looked at.
  if (!info.isFile())
    return false;
  const QString suffix = info.suffix().toLower();
  // These four suffixes are accepted by name alone, without reading the file.
  if (suffix == QLatin1String("bmp") || suffix == QLatin1String("wb1") ||
      suffix == QLatin1String("raindrop") || suffix == QLatin1String("tga"))
    return true;
  // imageFormat reads the file's content, so a file in a known format counts whatever its name.
  return !QImageReader::imageFormat(Path).isEmpty();
}

// The one local image file a drag carries, or empty.
QString DroppedImage(const QMimeData* Data) {
  // Only a drag with exactly one URL qualifies. Several files, or none, are left to the control's
  // usual drag handling.
  if (!Data || !Data->hasUrls() || Data->urls().size() != 1)
    return QString();
  const QUrl url = Data->urls().first();
  if (!url.isLocalFile())
    return QString();
  const QString path = url.toLocalFile();
  return IsImageFile(path) ? path : QString();
}

// Takes image files dropped on a control into a path edit; other drops go their usual way.
class TImageDropTarget : public QObject {
public:
  TImageDropTarget(QWidget* Target, QLineEdit* Edit) : QObject(Target), FEdit(Edit) {
    Target->setAcceptDrops(true);
    Target->installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    switch (Event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // A drag-enter event is also a drag-move event, so one cast serves both cases.
      auto* drag = static_cast<QDragMoveEvent*>(Event);
      // Returning false lets the control handle other drags itself, for example text dragged into
      // the edit.
      if (DroppedImage(drag->mimeData()).isEmpty())
        return false;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(Event);
      const QString path = DroppedImage(drop->mimeData());
      if (path.isEmpty())
        return false;
      drop->acceptProposedAction();
      // Setting the text emits textChanged. A drop on the pattern edit or on its preview therefore
      // runs edtPatternChange, as typing would.
      FEdit->setText(path);
      return true;
    }
    default:
      // Every other event is passed on untouched, so the control keeps its own behaviour.
      return QObject::eventFilter(Watched, Event);
    }
  }

private:
  QLineEdit* FEdit;
};

// Completion of folder and file names as one types a path.
void AddPathCompleter(QLineEdit* Edit) {
  auto* completer = new QCompleter(Edit);
  auto* model = new QFileSystemModel(completer);
  // Offers both folders and files, hidden ones included, and leaves out the "." and ".." entries.
  model->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
  // An empty root path starts the model at the top of the file system, so any absolute path can
  // complete.
  model->setRootPath(QString());
  completer->setModel(model);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  completer->setCaseSensitivity(Qt::CaseSensitive);
  Edit->setCompleter(completer);
  // The popup shows its entries in the edit's font.
  completer->popup()->setFont(Edit->font());
}

} // namespace

TfrmTester::TfrmTester(QWidget* Owner) : TForm(Owner) {
  SetName(QStringLiteral("frmTester"));
  SetCaption(QStringLiteral("Image recognition demo"));
  SetPosition(poDesigned);
  // The font is set before any control exists. Every measurement in CreateControls (adjustSize,
  // SpinWidth, minimumSizeHint) then uses the designed font.
  setFont(DesignedFont());
  setMinimumSize(MinClientWidth, MinClientHeight);
  move(450, 311);
  resize(DesignedClientWidth, DesignedClientHeight);

  // The order matters: the later steps use the controls that CreateControls makes. FPresenter is
  // made last, once every control it may reach exists.
  CreateControls();
  ConnectEvents();
  SetTabOrder();
  AddPathHelpers();
  AddResultCommands();

  FPresenter = std::make_unique<TTesterPresenter>(*this);

  auto* logKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
  // ApplicationShortcut makes Ctrl+L work in every window of the program, the log window included,
  // not only while the tester has focus.
  logKey->setContext(Qt::ApplicationShortcut);
  connect(logKey, &QShortcut::activated, this, [] {
    // Without an application data object the key does nothing.
    if (AppData)
      AppData->PopUpLogWindow();
  });
}

TfrmTester::~TfrmTester() {
  FPresenter->FreeCorrel();
  try {
    SaveFormState(this, flFull);
  } catch (const std::exception& e) {
    // A window that goes cannot show a box any more; the reason goes to the log.
    const QString text =
        QStringLiteral("Cannot save the window's state: ") + QString::fromLocal8Bit(e.what());
    if (AppData)
      AppData->LogError(text);
    else
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
  // The controls go with the window after this body; nothing they signal may reach it then.
  for (QObject* child : findChildren<QObject*>())
    QObject::disconnect(child, nullptr, this, nullptr);
  // The presenter goes only after the signals are cut. reset leaves FPresenter null, and Run
  // returns early on a null presenter.
  FPresenter.reset();
}

void TfrmTester::CreateControls() {
  auto* form = new TAlignLayout(this, QSize(DesignedClientWidth, DesignedClientHeight));
  PageControl1 = Named(new QTabWidget(this), QStringLiteral("PageControl1"));
  form->AddAligned(PageControl1, alClient);

  // The pages are designed 1035 x 660.
  const QSize pageSize(1035, 660);
  // The pages are made without a parent; addTab gives them the tab control as their parent.
  TabSheet1 = Named(new QWidget, QStringLiteral("TabSheet1"));
  TabSheet2 = Named(new QWidget, QStringLiteral("TabSheet2"));
  PageControl1->addTab(TabSheet1, QStringLiteral("Main"));
  PageControl1->addTab(TabSheet2, QStringLiteral("Test grayscale"));
  PageControl1->setCurrentWidget(TabSheet1);

  // ---- "Main": the left column and the right column, divided by Splitter ----
  auto* sheet1 = new TAlignLayout(TabSheet1, pageSize);
  Splitter = Named(new QSplitter(Qt::Horizontal, TabSheet1), QStringLiteral("Splitter"));
  Splitter->setHandleWidth(3);
  Splitter->setChildrenCollapsible(false);
  Splitter->setOpaqueResize(true);
  sheet1->AddAligned(Splitter, alClient);
  pnlMain = NewPanel(Splitter, QStringLiteral("pnlMain"), true);
  pnlStep3 = NewPanel(Splitter, QStringLiteral("pnlStep3"), true);
  Splitter->addWidget(pnlMain);
  Splitter->addWidget(pnlStep3);
  // With stretch factors 1 and 0, only the left column widens when the window grows.
  Splitter->setStretchFactor(0, 1);
  Splitter->setStretchFactor(1, 0);
  constexpr int step3Width = 436;
  // The right column keeps its designed 436 pixels and the left column takes the rest. With the
  // handle width of 3, pnlMain starts at 1035 - 436 - 3 = 596.
  Splitter->setSizes({pageSize.width() - step3Width - Splitter->handleWidth(), step3Width});

  // The right column: from the bottom up "2. Show regions", the result list, Panel1 below
  // Splitter1; the region image fills the rest.
  auto* step3 = new TAlignLayout(pnlStep3, QSize(step3Width, pageSize.height()));
  btnRegions = Named(new QPushButton(QStringLiteral("2. Show regions"), pnlStep3),
                     QStringLiteral("btnRegions"));
  btnRegions->setEnabled(false);
  step3->AddAligned(btnRegions, alBottom, QSize(0, 36), true);
  pnlCoordinates = NewPanel(pnlStep3, QStringLiteral("pnlCoordinates"), false);
  step3->AddAligned(pnlCoordinates, alBottom, QSize(0, 222));
  Splitter1 = Named(new QSplitter(Qt::Vertical, pnlStep3), QStringLiteral("Splitter1"));
  Splitter1->setHandleWidth(3);
  Splitter1->setChildrenCollapsible(false);
  step3->AddAligned(Splitter1, alClient);
  imgOutput2 = Named(new TImage(Splitter1), QStringLiteral("imgOutput2"));
  imgOutput2->SetStretch(true);
  imgOutput2->SetProportional(true);
  Panel1 = NewPanel(Splitter1, QStringLiteral("Panel1"), false);
  Splitter1->addWidget(imgOutput2);
  Splitter1->addWidget(Panel1);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  constexpr int panel1Height = 42;
  // The column's client height less the bevel, the button with its margins, the list panel and
  // the splitter's own height.
  const int splitter1Height = pageSize.height() - 2 - (36 + 6) - 222;
  // Of the 660 - 2 - 42 - 222 = 394 pixels, the handle's 3 and Panel1's 42 leave 349 for the
  // region image.
  Splitter1->setSizes({splitter1Height - Splitter1->handleWidth() - panel1Height, panel1Height});
  // The handle shows the vertical resize cursor, so it is seen to be draggable.
  Splitter1->handle(1)->setCursor(Qt::SizeVerCursor);

  lblBrightness = Named(new QLabel(QStringLiteral("Minimum brightness"), Panel1),
                        QStringLiteral("lblBrightness"));
  lblBrightness->move(12, 16);
  lblBrightness->adjustSize();
  spnBrightness = Named(new QSpinBox(Panel1), QStringLiteral("spnBrightness"));
  spnBrightness->setRange(100, 255);
  // At its designed place unless the label, in the font at hand, reaches it.
  spnBrightness->setGeometry(std::max(111, lblBrightness->geometry().right() + 7), 13,
                             std::max(42, SpinWidth(*spnBrightness)), 22);
  // Neither a restored nor a dragged divider may hide the brightness.
  Panel1->setMinimumHeight(spnBrightness->geometry().bottom() + 1 + 7);
  // Set before ConnectEvents runs, so this first value sends no spnBrightnessChange to the
  // presenter.
  spnBrightness->setValue(213);
  spnBrightness->setToolTip(
      QStringLiteral("Eliminate all regions with brightness under this threshold"));

  auto* coordinates = new TAlignLayout(pnlCoordinates, QSize(step3Width - 2, 222));
  lbxResults = Named(new TListBox(pnlCoordinates), QStringLiteral("lbxResults"));
  // Every row is 13 pixels high. Uniform item sizes let the list measure one row for all of them.
  lbxResults->setItemDelegate(new TItemHeightDelegate(13, lbxResults));
  lbxResults->setUniformItemSizes(true);
  coordinates->AddAligned(lbxResults, alTop, QSize(0, 186));
  Label1 = Named(
      new QLabel(QStringLiteral("Show only the first                 results"), pnlCoordinates),
      QStringLiteral("Label1"));
  Label1->move(5, 199);
  Label1->adjustSize();
  spnFilterRes = Named(new QSpinBox(pnlCoordinates), QStringLiteral("spnFilterRes"));
  spnFilterRes->setRange(1, 10000);
  {
    // Inside the gap of Label1's text, wide enough for 10000, and as far right as it may go
    // without reaching "results".
    const QFontMetrics metrics(Label1->font());
    const QString text = Label1->text();
    // first is the index just past "first". gapStart measures one more character, the space after
    // it, while gapEnd stops before the space that precedes "results".
    const qsizetype first = text.indexOf(QStringLiteral("first")) + 5;
    const qsizetype resultsAt = text.lastIndexOf(QStringLiteral("results"));
    const int gapStart = Label1->x() + metrics.horizontalAdvance(text.left(first + 1));
    const int gapEnd = Label1->x() + metrics.horizontalAdvance(text.left(resultsAt - 1));
    const int width = std::max(35, SpinWidth(*spnFilterRes));
    // The edit goes at x 101 when that fits, moves left so that it ends at gapEnd when it must,
    // and never goes left of gapStart. For example, gapStart 90, gapEnd 140 and width 35 give
    // min(101, 105) = 101.
    const int left = std::max(gapStart, std::min(101, gapEnd - width));
    spnFilterRes->setGeometry(left, 196, width, 22);
    if (left + width > gapEnd) {
      // The font leaves the gap too narrow: Label1 keeps its text but shows its first words
      // only, and "results" follows the spin edit.
      Label1->resize(gapStart - Label1->x(), Label1->height());
      auto* results =
          Named(new QLabel(text.mid(resultsAt), pnlCoordinates), QStringLiteral("lblResults"));
      // The split-off "results" is placed one space's width after the spin edit, on Label1's line.
      results->move(left + width + metrics.horizontalAdvance(u' '), Label1->y());
      results->adjustSize();
    }
  }
  spnFilterRes->setValue(10);
  spnFilterRes->raise(); // inside the gap of Label1's text
  // The window's smallest width leaves the right column room for the whole of Label1.
  int labelRight = Label1->geometry().right();
  if (const auto* results = pnlCoordinates->findChild<QLabel*>(QStringLiteral("lblResults")))
    labelRight = results->geometry().right();
  // This keeps 4 pixels past the right edge of the label text. The splitter does not collapse its
  // children, so no drag makes the column narrower than this.
  pnlStep3->setMinimumWidth(labelRight + 1 + 4);

  // The left column: the map view, "Stretch" below it and the settings at the bottom.
  const QSize mainSize(pageSize.width() - step3Width - 3, pageSize.height());
  auto* left = new TAlignLayout(pnlMain, mainSize);
  pnlMainSettings = NewPanel(pnlMain, QStringLiteral("pnlMainSettings"), true);
  left->AddAligned(pnlMainSettings, alBottom, QSize(0, 125));
  chkStretch =
      Named(new QCheckBox(QStringLiteral("Stretch"), pnlMain), QStringLiteral("chkStretch"));
  // Checked before ConnectEvents runs, so this first state sends no chkStretchClick.
  chkStretch->setChecked(true);
  left->AddAligned(chkStretch, alBottom, QSize(0, 17));
  imgOutput = Named(new TImage(pnlMain), QStringLiteral("imgOutput"));
  imgOutput->SetStretch(true);
  imgOutput->SetProportional(true);
  left->AddAligned(imgOutput, alClient);

  const QSize settingsSize(mainSize.width() - 2, 125);
  auto* settings = new TAlignLayout(pnlMainSettings, settingsSize);
  edtMain = Named(new QLineEdit(pnlMainSettings), QStringLiteral("edtMain"));
  edtMain->setPlaceholderText(QStringLiteral("c:\\MainImage.bmp"));
  settings->AddAligned(edtMain, alTop, QSize(0, 21), true);
  edtPattern = Named(new QLineEdit(pnlMainSettings), QStringLiteral("edtPattern"));
  edtPattern->setPlaceholderText(QStringLiteral("c:\\Pattern.bmp"));
  settings->AddAligned(edtPattern, alTop, QSize(0, 21), true);
  btnStep1 = Named(new QPushButton(QStringLiteral("1. Calculate"), pnlMainSettings),
                   QStringLiteral("btnStep1"));
  // Anchored left and bottom, the buttons keep their distance from the settings panel's left and
  // bottom edges as it resizes.
  settings->AddAnchored(btnStep1, QRect(7, 80, 163, 38), akLeft | akBottom);
  btnLoadInput = Named(new QPushButton(QStringLiteral("Show input"), pnlMainSettings),
                       QStringLiteral("btnLoadInput"));
  settings->AddAnchored(btnLoadInput, QRect(218, 82, 111, 33), akLeft | akBottom);
  btnLoadOutput = Named(new QPushButton(QStringLiteral("Show output"), pnlMainSettings),
                        QStringLiteral("btnLoadOutput"));
  settings->AddAnchored(btnLoadOutput, QRect(336, 82, 111, 33), akLeft | akBottom);
  Panel2 = NewPanel(pnlMainSettings, QStringLiteral("Panel2"), true);
  settings->AddAligned(Panel2, alRight, QSize(65, 0));

  // Where the left column is narrower than designed, the three command buttons share the room
  // left of the pattern preview instead of covering it; the column never gets narrower than
  // their captions need.
  settings->OnPlaced = [this] { FitCommandButtons(); };
  // The smallest width is the sum of these: the left margin of 7, two gaps of 7 between the
  // buttons, 6 before Panel2, Panel2's 65, 2 for the bevel, and each button's least width.
  int least = 7 + 2 * 7 + 6 + 65 + 2;
  for (QPushButton* button : {btnStep1, btnLoadInput, btnLoadOutput})
    least += button->minimumSizeHint().width();
  pnlMain->setMinimumWidth(least);

  // Panel2's designed height is the settings panel's 125, less its bevel, less the two path edits
  // with their margins: 125 - 2 - 54 = 69.
  auto* panel2 = new TAlignLayout(Panel2, QSize(65, 125 - 2 - 2 * (21 + 6)));
  Pattern = Named(new QLabel(QStringLiteral("Pattern img:"), Panel2), QStringLiteral("Pattern"));
  panel2->AddAligned(Pattern, alTop, QSize(0, Pattern->sizeHint().height()));
  imgPattern = Named(new TImage(Panel2), QStringLiteral("imgPattern"));
  imgPattern->SetCenter(true);
  imgPattern->SetProportional(true);
  panel2->AddAligned(imgPattern, alClient);

  // ---- "Test grayscale" ----
  auto* sheet2 = new TAlignLayout(TabSheet2, pageSize);
  edtTestGray = Named(new QLineEdit(TabSheet2), QStringLiteral("edtTestGray"));
  edtTestGray->setPlaceholderText(QStringLiteral("c:\\MainImage.bmp"));
  sheet2->AddAnchored(edtTestGray, QRect(27, 36, 630, 21));
  btnIsGray = Named(new QPushButton(QStringLiteral("Is grayscale"), TabSheet2),
                    QStringLiteral("btnIsGray"));
  sheet2->AddAnchored(btnIsGray, QRect(29, 63, 95, 25));
  btnLoadGray = Named(new QPushButton(QStringLiteral("Load as grayscale"), TabSheet2),
                      QStringLiteral("btnLoadGray"));
  sheet2->AddAnchored(btnLoadGray, QRect(133, 63, 105, 25));
  btnSaveGray = Named(new QPushButton(QStringLiteral("Save as grayscale"), TabSheet2),
                      QStringLiteral("btnSaveGray"));
  sheet2->AddAnchored(btnSaveGray, QRect(247, 63, 105, 25));
  // Designed at the bottom with margins and anchored on all four sides: it keeps its top below
  // the buttons and grows with the page.
  imgTestGray = Named(new TImage(TabSheet2), QStringLiteral("imgTestGray"));
  imgTestGray->SetCenter(true);
  imgTestGray->SetProportional(true);
  // The image rectangle is given with akAll, so its top stays below the buttons.
  sheet2->AddAnchored(imgTestGray, QRect(3, 112, 1029, 545), akAll);

  // Image views take no keyboard focus.
  for (TImage* view : {imgOutput, imgOutput2, imgPattern, imgTestGray})
    view->setFocusPolicy(Qt::NoFocus);

  // ---- "Options", beyond the designed pages ----
  TabSheet3 = Named(new QWidget, QStringLiteral("TabSheet3"));
  PageControl1->addTab(TabSheet3, QStringLiteral("Options"));
  auto* sheet3 = new TAlignLayout(TabSheet3, pageSize);
  rgpMode = Named(new TRadioGroup(TabSheet3), QStringLiteral("rgpMode"));
  rgpMode->setTitle(QStringLiteral("Results"));
  rgpMode->SetItems({QStringLiteral("Regions of the map's brightness"),
                     QStringLiteral("Peaks of the score, with sub-pixel positions")});
  rgpMode->SetItemIndex(0);
  sheet3->AddAnchored(rgpMode, QRect(27, 20, 360, 70));
  lblMinScore =
      Named(new QLabel(QStringLiteral("Minimum score"), TabSheet3), QStringLiteral("lblMinScore"));
  sheet3->AddAnchored(lblMinScore, QRect(27, 104, 120, 22));
  spnMinScore = Named(new QDoubleSpinBox(TabSheet3), QStringLiteral("spnMinScore"));
  spnMinScore->setRange(-1.0, 1.0);
  spnMinScore->setDecimals(2);
  spnMinScore->setSingleStep(0.05);
  spnMinScore->setValue(0.5);
  spnMinScore->setToolTip(QStringLiteral("Peaks with a lower score (-1 to 1) are not listed"));
  sheet3->AddAnchored(spnMinScore, QRect(150, 104, 70, 22));
  lblMaxOverlap = Named(new QLabel(QStringLiteral("Maximum overlap"), TabSheet3),
                        QStringLiteral("lblMaxOverlap"));
  sheet3->AddAnchored(lblMaxOverlap, QRect(27, 134, 120, 22));
  spnMaxOverlap = Named(new QDoubleSpinBox(TabSheet3), QStringLiteral("spnMaxOverlap"));
  spnMaxOverlap->setRange(0.0, 1.0);
  spnMaxOverlap->setDecimals(2);
  spnMaxOverlap->setSingleStep(0.05);
  spnMaxOverlap->setValue(0.25);
  spnMaxOverlap->setToolTip(QStringLiteral(
      "A peak whose box overlaps a better one by more than this (intersection over union) is "
      "dropped"));
  sheet3->AddAnchored(spnMaxOverlap, QRect(150, 134, 70, 22));
  const auto enablePeakOptions = [this] {
    const bool peaks = rgpMode->ItemIndex() == 1;
    for (QWidget* control :
         {static_cast<QWidget*>(lblMinScore), static_cast<QWidget*>(spnMinScore),
          static_cast<QWidget*>(lblMaxOverlap), static_cast<QWidget*>(spnMaxOverlap)})
      control->setEnabled(peaks);
  };
  rgpMode->OnClick = enablePeakOptions;
  // Run once at the start, so the peak options begin disabled to match item 0.
  enablePeakOptions();

  // A pattern set: a mask, more patterns, turns and flips, in regions and peaks mode alike.
  lblMask = Named(new QLabel(QStringLiteral("Mask"), TabSheet3), QStringLiteral("lblMask"));
  sheet3->AddAnchored(lblMask, QRect(27, 176, 120, 22));
  edtMask = Named(new QLineEdit(TabSheet3), QStringLiteral("edtMask"));
  edtMask->setPlaceholderText(QStringLiteral("none: every pixel of the pattern counts"));
  edtMask->setToolTip(QStringLiteral(
      "An 8-bit image of the pattern's size: its nonzero pixels are the pattern's pixels that "
      "count. With a mask the map shows the masked score"));
  sheet3->AddAnchored(edtMask, QRect(150, 176, 360, 22));
  chkAlphaMask =
      Named(new QCheckBox(QStringLiteral("Use the pattern's alpha channel as its mask"), TabSheet3),
            QStringLiteral("chkAlphaMask"));
  chkAlphaMask->setToolTip(
      QStringLiteral("Pixels of the pattern with alpha 0 do not count (when no mask is given)"));
  sheet3->AddAnchored(chkAlphaMask, QRect(150, 204, 360, 22));
  lblMorePatterns = Named(new QLabel(QStringLiteral("More patterns"), TabSheet3),
                          QStringLiteral("lblMorePatterns"));
  sheet3->AddAnchored(lblMorePatterns, QRect(27, 238, 120, 22));
  lstMorePatterns = Named(new QListWidget(TabSheet3), QStringLiteral("lstMorePatterns"));
  lstMorePatterns->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lstMorePatterns->setToolTip(
      QStringLiteral("Matched after the pattern of the main page; each result names its pattern "
                     "(1 is the main page's)"));
  sheet3->AddAnchored(lstMorePatterns, QRect(150, 238, 360, 92));
  btnAddPatterns =
      Named(new QPushButton(QStringLiteral("Add..."), TabSheet3), QStringLiteral("btnAddPatterns"));
  sheet3->AddAnchored(btnAddPatterns, QRect(518, 238, 90, 25));
  btnRemovePatterns = Named(new QPushButton(QStringLiteral("Remove"), TabSheet3),
                            QStringLiteral("btnRemovePatterns"));
  sheet3->AddAnchored(btnRemovePatterns, QRect(518, 268, 90, 25));
  lblRotations =
      Named(new QLabel(QStringLiteral("Rotations"), TabSheet3), QStringLiteral("lblRotations"));
  sheet3->AddAnchored(lblRotations, QRect(27, 344, 120, 22));
  edtRotations = Named(new QLineEdit(TabSheet3), QStringLiteral("edtRotations"));
  edtRotations->setPlaceholderText(QStringLiteral("0, or e.g. 0,90,180,270 or 0:360:15"));
  edtRotations->setToolTip(
      QStringLiteral("Angles in degrees, counter-clockwise: a list, or START:STOP:STEP (STOP not "
                     "included). Other angles than multiples of 90 mask the corners"));
  sheet3->AddAnchored(edtRotations, QRect(150, 344, 360, 22));
  lblFlips = Named(new QLabel(QStringLiteral("Flips"), TabSheet3), QStringLiteral("lblFlips"));
  sheet3->AddAnchored(lblFlips, QRect(27, 374, 120, 22));
  chkFlipH =
      Named(new QCheckBox(QStringLiteral("Left-right"), TabSheet3), QStringLiteral("chkFlipH"));
  sheet3->AddAnchored(chkFlipH, QRect(150, 374, 120, 22));
  chkFlipV =
      Named(new QCheckBox(QStringLiteral("Top-bottom"), TabSheet3), QStringLiteral("chkFlipV"));
  sheet3->AddAnchored(chkFlipV, QRect(280, 374, 130, 22));
  connect(btnAddPatterns, &QPushButton::clicked, this, [this] { AddMorePatterns(); });
  connect(btnRemovePatterns, &QPushButton::clicked, this, [this] {
    // Deleting a QListWidgetItem also removes it from its list.
    for (QListWidgetItem* item : lstMorePatterns->selectedItems())
      delete item;
  });

  // Over the map view's bottom, only while a calculation runs: no designed control moves.
  pnlProgress = NewPanel(pnlMain, QStringLiteral("pnlProgress"), true);
  pnlProgress->setAutoFillBackground(true);
  prgCalculation = Named(new QProgressBar(pnlProgress), QStringLiteral("prgCalculation"));
  prgCalculation->setRange(0, 100);
  prgCalculation->setFormat(QStringLiteral("Calculating... %p%"));
  btnCancel =
      Named(new QPushButton(QStringLiteral("Cancel"), pnlProgress), QStringLiteral("btnCancel"));
  btnCancel->setToolTip(QStringLiteral("Stop the calculation (Escape)"));
  btnCancel->setFocusPolicy(Qt::NoFocus);
  pnlProgress->hide();
  // Resizes and moves of the map view reach eventFilter, which keeps the progress panel over the
  // view's bottom edge.
  imgOutput->installEventFilter(this);
}

void TfrmTester::FitCommandButtons() {
  // The designed places: 7..170, 218..329, 336..447, with Panel2 from 472 on.
  static constexpr int left[3] = {7, 218, 336};
  static constexpr int width[3] = {163, 111, 111};
  QPushButton* const buttons[3] = {btnStep1, btnLoadInput, btnLoadOutput};
  // The room runs from the first button's left edge to 6 pixels before Panel2. The designed span
  // is 336 + 111 - 7 = 440.
  const int room = Panel2->x() - 6 - left[0];
  const int designed = left[2] + width[2] - left[0];
  if (room <= 0)
    return;
  // The factor is capped at 1, so the buttons shrink but never grow. For example, with Panel2 at
  // 300 the room is 287 and the factor about 0.652. Show input then goes to 7 + 137 = 144 with a
  // width of 72, and Calculate keeps x 7 with a width of 106.
  const double factor = std::min(1.0, double(room) / designed);
  for (int i = 0; i < 3; ++i) {
    const QRect now = buttons[i]->geometry();
    // Only x and width change; y and height stay as the layout placed them. A width never falls
    // below 1.
    buttons[i]->setGeometry(left[0] + int((left[i] - left[0]) * factor), now.y(),
                            std::max(int(width[i] * factor), 1), now.height());
  }
}

void TfrmTester::PlaceProgress() {
  const QFontMetrics metrics(font());
  // One text line plus 14 pixels: room for the bar and the button inside their margins.
  const int height = metrics.height() + 14;
  const int buttonWidth = metrics.horizontalAdvance(btnCancel->text()) + 24;
  const QRect view = imgOutput->geometry();
  // The panel is at most 360 wide and keeps 4 pixels free on each side of a narrow view.
  const int width = std::min(view.width() - 8, 360);
  // Centred across the view, with its lower edge 4 pixels above the view's bottom. For example, a
  // view at x 0 that is 596 wide gives width 360 at x 118.
  pnlProgress->setGeometry(view.left() + (view.width() - width) / 2, view.bottom() - height - 4,
                           width, height);
  // Child coordinates are relative to the panel. Cancel sits 3 pixels in from the right, and the
  // bar starts at 4 and ends 5 pixels before the button.
  btnCancel->setGeometry(width - buttonWidth - 3, 3, buttonWidth, height - 6);
  prgCalculation->setGeometry(4, 4, width - buttonWidth - 12, height - 8);
}

bool TfrmTester::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == imgOutput && (Event->type() == QEvent::Resize || Event->type() == QEvent::Move))
    PlaceProgress();
  // The event is always passed on; the filter only watches the view and never consumes anything.
  return TForm::eventFilter(Watched, Event);
}

void TfrmTester::SetCalculating(bool Value) {
  btnStep1->setEnabled(!Value);
  if (Value) {
    // The button's state is recorded here, so the end of the calculation gives it back rather than
    // simply enabling it.
    FRegionsEnabledBefore = btnRegions->isEnabled();
    btnRegions->setEnabled(false);
    prgCalculation->setValue(0);
    // Placed before it shows, because the view may have moved or resized while the panel was
    // hidden.
    PlaceProgress();
    pnlProgress->show();
    // Raised above the map view, which is its sibling inside pnlMain.
    pnlProgress->raise();
  } else {
    btnRegions->setEnabled(FRegionsEnabledBefore);
    pnlProgress->hide();
  }
}

void TfrmTester::ShowProgress(int Done, int Total) {
  if (Total > 0)
    prgCalculation->setValue(int(std::int64_t(Done) * 100 / Total));
}

void TfrmTester::closeEvent(QCloseEvent* Event) {
  // A close during a calculation is put off: the calculation is cancelled and the event ignored.
  // Run then closes the window once the command that ran the calculation has returned and nothing
  // is calculating any more.
  if (FPresenter && FPresenter->Calculating()) {
    FCloseWhenStopped = true;
    FPresenter->Cancel();
    Event->ignore();
    return;
  }
  TForm::closeEvent(Event);
}

void TfrmTester::ConnectEvents() {
  const auto click = [this](QPushButton* Button, void (TTesterPresenter::*Command)()) {
    // Each button calls Run with its presenter method, so every click goes through RunCommand and
    // the deferred close check.
    connect(Button, &QPushButton::clicked, this, [this, Command] { Run(Command); });
  };
  click(btnStep1, &TTesterPresenter::btnStep1Click);
  click(btnRegions, &TTesterPresenter::btnRegionsClick);
  click(btnLoadInput, &TTesterPresenter::btnLoadInputClick);
  click(btnLoadOutput, &TTesterPresenter::btnLoadOutputClick);
  click(btnIsGray, &TTesterPresenter::btnIsGrayClick);
  click(btnLoadGray, &TTesterPresenter::btnLoadGrayClick);
  click(btnSaveGray, &TTesterPresenter::btnSaveGrayClick);
  connect(spnBrightness, &QSpinBox::valueChanged, this,
          [this] { Run(&TTesterPresenter::spnBrightnessChange); });
  connect(edtPattern, &QLineEdit::textChanged, this, [this] {
    // FFillingPaths is set while LateInit fills and restores the paths, so those changes run no
    // pattern command.
    if (!FFillingPaths)
      Run(&TTesterPresenter::edtPatternChange);
  });
  // Cancel is called directly, not through Run.
  connect(btnCancel, &QPushButton::clicked, this, [this] { FPresenter->Cancel(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape cancels a calculation from anywhere in this window.
  connect(escape, &QShortcut::activated, this, [this] { FPresenter->Cancel(); });
  // Also when the state is restored, as the platform's check box clicks then.
  connect(chkStretch, &QCheckBox::toggled, this,
          [this] { Run(&TTesterPresenter::chkStretchClick); });
}

void TfrmTester::SetTabOrder() {
  const QList<QWidget*> mainPage = {edtMain,       edtPattern,  btnStep1,   btnLoadInput,
                                    btnLoadOutput, chkStretch,  btnRegions, spnBrightness,
                                    lbxResults,    spnFilterRes};
  // Each control is chained to the one before it, so Tab follows the list's order.
  for (qsizetype i = 1; i < mainPage.size(); ++i)
    setTabOrder(mainPage[i - 1], mainPage[i]);
  const QList<QWidget*> grayPage = {btnSaveGray, btnIsGray, edtTestGray, btnLoadGray};
  for (qsizetype i = 1; i < grayPage.size(); ++i)
    setTabOrder(grayPage[i - 1], grayPage[i]);
}

void TfrmTester::AddPathHelpers() {
  for (QLineEdit* edit : {edtMain, edtPattern, edtTestGray}) {
    AddPathCompleter(edit);
    // The filter is parented to the edit, so it lives exactly as long as the edit does.
    new TImageDropTarget(edit, edit);
  }
  // A button inside each image edit: a file dialog with the image formats, and the recent files.
  const auto addFileButton = [this](QLineEdit* Edit, int Recent) {
    QAction* action =
        Edit->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    action->setToolTip(QStringLiteral("Choose an image file"));
    connect(action, &QAction::triggered, this, [this, Edit, Recent] {
      QMenu menu(this);
      menu.addAction(QStringLiteral("Browse..."), this, [this, Edit] { BrowseImage(Edit); });
      if (Recent >= 0) {
        const QStringList files = FPresenter->RecentFiles(Recent == 1);
        if (!files.isEmpty())
          menu.addSection(QStringLiteral("Recent"));
        for (const QString& file : files)
          menu.addAction(QDir::toNativeSeparators(file), this,
                         [Edit, file] { Edit->setText(file); });
      }
      // The menu runs modally on the stack and opens just below the edit's right end, under the
      // button.
      menu.exec(Edit->mapToGlobal(QPoint(Edit->width() - 20, Edit->height())));
    });
  };
  addFileButton(edtMain, 0);
  addFileButton(edtPattern, 1);
  addFileButton(edtTestGray, -1);
  // The mask edit gets the browse button and completion but no history and no drop target.
  addFileButton(edtMask, -1);
  AddPathCompleter(edtMask);
  // Dropping an image on a view fills the edit that feeds that view.
  new TImageDropTarget(imgOutput, edtMain);
  new TImageDropTarget(imgPattern, edtPattern);
  new TImageDropTarget(imgTestGray, edtTestGray);
}

namespace {

QString ImageFileFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  // The loader's own containers are added to whatever formats the image reader supports.
  patterns << QStringLiteral("*.wb1") << QStringLiteral("*.RainDrop");
  return QStringLiteral("Images (%1);;All files (*)").arg(patterns.join(u' '));
}

} // namespace

void TfrmTester::BrowseImage(QLineEdit* Edit) {
  const QString current = Edit->text();
  const QString file = QFileDialog::getOpenFileName(
      this, QStringLiteral("Choose an image"),
      current.isEmpty() ? QString() : QFileInfo(current).absolutePath(), ImageFileFilter());
  // A cancelled dialog returns an empty name and leaves the edit as it was.
  if (!file.isEmpty())
    Edit->setText(file);
}

void TfrmTester::AddMorePatterns() {
  const QString current = edtPattern->text();
  const QStringList files = QFileDialog::getOpenFileNames(
      this, QStringLiteral("Choose more patterns"),
      current.isEmpty() ? QString() : QFileInfo(current).absolutePath(), ImageFileFilter());
  for (const QString& file : files)
    lstMorePatterns->addItem(QDir::toNativeSeparators(file));
}

void TfrmTester::AddResultCommands() {
  // The results: a click selects the box, Ctrl+C copies them, the menu saves them.
  connect(lbxResults, &QListWidget::currentRowChanged, this,
          [this](int Row) { RunCommand([this, Row] { FPresenter->SelectResult(Row); }); });
  lbxResults->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* copy = new QAction(QStringLiteral("Copy"), lbxResults);
  copy->setShortcut(QKeySequence::Copy);
  // With WidgetShortcut, Ctrl+C copies results only while the list has focus, and it leaves
  // copying in the edits alone.
  copy->setShortcutContext(Qt::WidgetShortcut);
  connect(copy, &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(FPresenter->ResultsTable(u'\t', true)); });
  auto* saveCsv = new QAction(QStringLiteral("Save results as CSV..."), lbxResults);
  connect(saveCsv, &QAction::triggered, this, [this] {
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save the results"),
                                                      QString(), QStringLiteral("CSV (*.csv)"));
    if (!file.isEmpty())
      RunCommand([this, file] { FPresenter->SaveResultsCsv(file); });
  });
  lbxResults->addActions({copy, saveCsv});
  lbxResults->setContextMenuPolicy(Qt::ActionsContextMenu);

  // The main view: fit, save the boxed image.
  auto* fit = new QAction(QStringLiteral("Fit to view"), imgOutput);
  connect(fit, &QAction::triggered, imgOutput, &TImage::FitToView);
  auto* saveBoxes = new QAction(QStringLiteral("Save boxed image..."), imgOutput);
  connect(saveBoxes, &QAction::triggered, this, [this] {
    const QString file =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save the boxed image"), QString(),
                                     QStringLiteral("PNG image (*.png);;BMP image (*.bmp)"));
    if (!file.isEmpty())
      RunCommand([this, file] { FPresenter->SaveBoxedImage(file); });
  });
  imgOutput->addActions({fit, saveBoxes});
  imgOutput->setContextMenuPolicy(Qt::ActionsContextMenu);
  // The main view, the region image and the grayscale view can be zoomed; the pattern preview
  // cannot.
  for (TImage* view : {imgOutput, imgOutput2, imgTestGray})
    view->SetZoomable(true);
}

void TfrmTester::Run(void (TTesterPresenter::*Command)()) {
  // FPresenter is null before the constructor makes it and after the destructor resets it; signals
  // in those spans do nothing.
  if (!FPresenter)
    return;
  RunCommand([this, Command] { (FPresenter.get()->*Command)(); });
  // This check after each command carries out a close that closeEvent put off while the
  // calculation ran.
  if (FCloseWhenStopped && !FPresenter->Calculating()) {
    FCloseWhenStopped = false;
    close();
  }
}

void TfrmTester::RepaintNow() {
  repaint();
  // The caption belongs to the window manager: it shows once the window system has been told.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmTester::BringToFrontAndBeep() {
  // A minimized window is restored first, because raising it alone would leave it minimized.
  if (isMinimized())
    showNormal();
  raise();
  activateWindow();
  QApplication::beep();
}

void TfrmTester::LateInit() {
  RunCommand([this] {
    {
      // A pattern that cannot be shown would otherwise bring its error box up to three times.
      const QScopedValueRollback<bool> filling(FFillingPaths, true);
      FPresenter->FillDefaultPaths(AppDir());
      // The restore happens inside the same scope as the filling, so a restored pattern path runs
      // no edtPatternChange.
      LoadFormState(this, flFull);
    }
    // The preview is shown once, after both the default and the restored paths are in place.
    FPresenter->ShowPatternPreview();
  });
  // The form state is loaded before the base LateInit runs.
  TForm::LateInit();
}
