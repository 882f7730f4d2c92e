#pragma once

#include "logic/upload_form.h"
#include "ui/file_dialog.h"
#include "widgets/page_actions.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QTimer;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class StepButton;

// The upload form: a member's id, the scan date, the MRI file and an optional score make a new record ("建檔");
// then the AI runs on it ("AI計算") and the server slices and stores it ("儲存"). The steps unlock one after the
// other; with "自動執行下一步" ticked, a step that succeeds starts the next. Leaving the id field previews that
// member in the page's panel, and discarding the form previews the empty id.
class UploadFormCard final : public QWidget {
    Q_OBJECT
public:
    UploadFormCard(UploadPreviewAction loadUploadFromMemberPreview, FileDialogs fileDialogs, QWidget *parent = nullptr);
    ~UploadFormCard() override;

    // The file dialog's name filters: NIfTI (the extensions nii, gz and nii.gz) first, then DICOM (every file).
    static QString fileFilter();
    // The program that converts a DICOM series (run as `PROGRAM --convert IN OUT --progress`): this
    // executable, unless set (tests set the client's).
    static void setConverterProgram(const QString &program);

    bool isLoading() const { return m_isLoading; }
    bool autoNext() const { return m_autoNext; }
    const logic::UploadStages &stages() const { return m_stages; }
    const std::optional<QString> &selectedFile() const { return m_selectedFile; }
    // Whether a picked DICOM series is being read and converted.
    bool isConverting() const { return m_conversion != nullptr; }
    // The share of the file sent, while "建檔" sends it.
    std::optional<int> uploadPercent() const { return m_uploadPercent; }
    StepButton *stepButton(logic::UploadStep step) const;

signals:
    // Every message the form queues at the bottom of the window, with its background.
    void messageShown(const QString &text, const QColor &background);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildInputRow(const QString &label, const QString &hint, QLineEdit *field);
    QWidget *buildFilePickerRow();
    StepButton *buildButton(const QString &label, logic::UploadStep step);
    QWidget *buildStepRow();
    QWidget *buildProgressRow();

    void pickFile();
    // Reads the DICOM series of path into a NIfTI volume in the private folder, which then becomes the selected
    // file. The reading runs in a child process (the converter program), so that a file the DICOM library
    // cannot cope with ends that process, never the client.
    QCoro::Task<> convertSeries(QString path);
    void showConversionProgress();
    // Stops a conversion that runs and deletes the volume of an earlier one.
    void dropConversion();
    void showRefusal(const QString &reason);
    void redraw();
    void showMessage(logic::UploadNotice notice);
    void showUploadProgress(qint64 sent, qint64 total);

    // Runs first and, while the switch is on when each step has succeeded, the steps after it.
    QCoro::Task<> runFrom(logic::UploadStep first);
    QCoro::Task<bool> runStep(logic::UploadStep step);
    // Each runs one step and answers whether it succeeded.
    QCoro::Task<bool> handleUploadRecord();
    QCoro::Task<bool> handleAiPrediction();
    QCoro::Task<bool> handleSaveSlices();

    UploadPreviewAction m_loadUploadFromMemberPreview;
    FileDialogs m_fileDialogs;

    QLineEdit *m_idField;
    QLineEdit *m_dateField;
    QLineEdit *m_mmseField;
    QLineEdit *m_actualAgeField;
    QLineEdit *m_brainAgeField;
    QLineEdit *m_riskField;
    QPushButton *m_fileButton = nullptr;
    QCheckBox *m_autoNextBox = nullptr;
    StepButton *m_createButton = nullptr;
    StepButton *m_aiButton = nullptr;
    StepButton *m_saveButton = nullptr;
    QWidget *m_progressRow = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_progressText = nullptr;

    std::optional<QString> m_selectedFile;
    struct Conversion;
    // The conversion that runs, shared with the thread that converts; null when none runs.
    std::shared_ptr<Conversion> m_conversion;
    QTimer *m_conversionTicker = nullptr;
    // The folder that holds the converted volume, and the series' name the button shows.
    QString m_convertedFolder;
    QString m_seriesName;
    bool m_isLoading = false;
    bool m_autoNext = false;
    logic::UploadStages m_stages;
    std::optional<int> m_uploadPercent;
};
