/*
 * Keeps the registry of control kinds and applies it after the base persister. WriteComp and
 * ReadComp try TIniFileApp first and fall back to the first registered kind whose Matches accepts
 * the object; no match raises an error. The registry is a function-local static, so registrations
 * made at start-up by other source files find it built, whatever the order of static
 * initialization. SaveFormState and LoadFormState build a persister named after the form on each
 * call.
 */
#include "cvIniFile.h"

#include "Errors.h"
#include "Forms.h"
#include "cbAppData.h"
#include "cbDialogs.h"

#include <vector>

namespace {

std::vector<TIniFileVCL::RKind>& Kinds() {
  // Built on first use, so a registration running during another file's static initialization
  // never sees an unbuilt vector.
  static std::vector<TIniFileVCL::RKind> kinds;
  return kinds;
}

const TIniFileVCL::RKind* KindOf(const QObject& Comp) {
  // Kinds are tried in registration order; one without Matches is passed over.
  for (const TIniFileVCL::RKind& kind : Kinds())
    if (kind.Matches && kind.Matches(Comp))
      return &kind;
  return nullptr;
}

[[noreturn]] void Unsupported(const QObject* Comp) {
  throw Exception(QStringLiteral("Unsupported control: ") +
                  QString::fromLatin1(Comp->metaObject()->className()) + QStringLiteral(", ") +
                  Comp->objectName());
}

} // namespace

bool TIniFileVCL::RegisterKind(RKind Kind) {
  Kinds().push_back(std::move(Kind));
  return true;
}

bool TIniFileVCL::IsSupported(const QObject* WinCtrl) const {
  return TIniFileApp::IsSupported(WinCtrl) || KindOf(*WinCtrl) != nullptr;
}

bool TIniFileVCL::WriteComp(QObject* Comp) {
  // The base's true is returned as is; after a registered kind writes, the result is false.
  if (TIniFileApp::WriteComp(Comp))
    return true;
  const RKind* kind = KindOf(*Comp);
  if (!kind || !kind->Write)
    Unsupported(Comp);
  kind->Write(*this, *Comp, OwnerName(Comp), Comp->objectName());
  return false;
}

bool TIniFileVCL::ReadComp(QObject* Comp) {
  // The base checks the name and reads what it knows; it leaves only a key that exists for a
  // kind it does not know.
  if (TIniFileApp::ReadComp(Comp))
    return true;
  const QString section = OwnerName(Comp);
  const RKind* kind = KindOf(*Comp);
  // A matching kind that has no Read is treated as unsupported, just like an unknown kind.
  if (!kind || !kind->Read)
    Unsupported(Comp);
  ReadingKey(section, Comp->objectName(),
             [&] { kind->Read(*this, *Comp, section, Comp->objectName()); });
  return false;
}

void SaveFormState(TForm* Form, TFormLoading Loading) {
  Assert(Form != nullptr);
  // Saving the main window is skipped while initialization is still running.
  if (Initializing && Form == ApplicationMainForm()) {
    if (TAppData::RunningHome())
      ShowError(QStringLiteral("Closing application while still initializing!"));
    return;
  }
  Assert(AppData != nullptr, QStringLiteral("!!!"));
  TIniFileVCL ini(Form->Name(), QString());
  // Only EIniFileException is turned into a log warning; any other exception leaves the function.
  try {
    ini.SaveForm(Form, Loading);
  } catch (const EIniFileException&) {
    AppData->LogWarn(QStringLiteral("Cannot save INI file: ") + ini.FileName());
  }
}

void LoadFormState(TForm* Form, TFormLoading Loading) {
  Assert(Form != nullptr);
  TIniFileVCL ini(Form->Name(), QString());
  LoadFormStateWith(ini, Form, Loading);
}
