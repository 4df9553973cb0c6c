#pragma once
// The window creation of the application data object for window classes: include this header
// to call AppData->CreateMainForm(Reference, ...) and the other typed forms. A window class T
// is constructed as T(QWidget* Owner); Reference is set as soon as the window exists, before
// its settings are applied and its state restored.

#include "Forms.h"
#include "cbAppData.h"

template <class T>
void TAppData::CreateMainForm(T*& Reference, bool MainFormOnTaskbar, bool Show,
                              TFormLoading Loading) {
  CreateMainForm(
      [&Reference](QWidget* Owner) -> TForm* {
        Reference = new T(Owner);
        return Reference;
      },
      MainFormOnTaskbar, Show, Loading);
}

template <class T>
void TAppData::CreateForm(T*& Reference, bool Show, TFormLoading Loading, QWidget* Owner,
                          bool Parented, bool CreateBeforeMainForm) {
  CreateForm(
      [&Reference](QWidget* FormOwner) -> TForm* {
        Reference = new T(FormOwner);
        return Reference;
      },
      Show, Loading, Owner, Parented, CreateBeforeMainForm);
}

template <class T>
void TAppData::CreateFormHidden(T*& Reference, TFormLoading Loading, QWidget* ParentWnd) {
  CreateForm(Reference, false, Loading, ParentWnd, false, false);
}

template <class T> void TAppData::CreateFormModal(TFormLoading Loading, QWidget* ParentWnd) {
  T* reference = nullptr;
  CreateFormModal(reference, Loading, ParentWnd);
}

template <class T>
void TAppData::CreateFormModal(T*& Reference, TFormLoading Loading, QWidget* ParentWnd) {
  CreateFormModal(
      [&Reference](QWidget* Owner) -> TForm* {
        Reference = new T(Owner);
        return Reference;
      },
      Loading, ParentWnd);
}
