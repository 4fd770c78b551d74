// COM basics of platform/user as the tool relies on them: a failing driver status
// stays a failure, and object creation follows COM's rules.
#include <gtest/gtest.h>

#include "platform/user/connection.h"
#include "platform/user/dshow.h"

namespace {

TEST(ComBasics, AFailingStatusBecomesANegativeHresultAndSuccessBecomesSOk) {
  struct Row {
    NTSTATUS status;
    HRESULT expected;
  } rows[] = {
      {STATUS_SUCCESS, S_OK},
      {STATUS_TIMEOUT, S_OK},  // a success code
      // The board-parameter set's powered-off warning (0x8000000F), whatever the
      // layer's constant says: the tool must see a failure.
      {KX_STATUS(0x8000000F), static_cast<HRESULT>(0x9000000F)},
      {STATUS_DEVICE_POWERED_OFF, HRESULT_FROM_NT(STATUS_DEVICE_POWERED_OFF)},
      {STATUS_BUFFER_OVERFLOW, static_cast<HRESULT>(0x90000005)},
      {STATUS_UNSUCCESSFUL, static_cast<HRESULT>(0xD0000001)},
      {STATUS_INVALID_PARAMETER, static_cast<HRESULT>(0xD000000D)},
  };
  for (const Row& row : rows) {
    HRESULT hr = HResultFromStatus(row.status);
    EXPECT_EQ(hr, row.expected) << std::hex << row.status;
    EXPECT_EQ(FAILED(hr), !NT_SUCCESS(row.status)) << std::hex << row.status;
  }
}

TEST(ComBasics, ObjectsAreCreatedOnlyOnAnInitialisedThreadAndOnlyOfKnownClasses) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "a second call on the same thread";
  EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_IKsPropertySet, &object),
            E_NOINTERFACE);

  CComPtr<ICreateDevEnum> devices;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             reinterpret_cast<void**>(&devices)),
            S_OK);
  // Nothing listens at this path: enumeration fails, it does not report an empty list.
  std::shared_ptr<kx::user::Connection> none;
  EXPECT_EQ(kx::user::Connection::Open("/nonexistent/kshost.sock", &none), STATUS_DEVICE_NOT_CONNECTED);
  setenv("KSHOST_SOCKET", "/nonexistent/kshost.sock", 1);
  CComPtr<IEnumMoniker> monikers;
  HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(monikers.get(), nullptr);
  CoUninitialize();
  CoUninitialize();
}

TEST(ComBasics, StringsKeepTheirLengthAndVariantsFreeThem) {
  BSTR text = SysAllocString(L"Kestrano");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 8u);
  EXPECT_EQ(text[8], L'\0');
  BSTR embedded = SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(SysStringLen(embedded), 3u);
  SysFreeString(embedded);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees `text`; ASan would see a double free or leak
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

}  // namespace
