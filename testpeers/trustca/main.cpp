// trustca PEMFILE
//
// Adds the first certificate of PEMFILE to the local machine's ROOT store of the Wine prefix it
// runs in, so that the system's TLS stack there trusts a test certificate authority. A Linux
// path ("/...") is read through drive Z:. Refuses to run outside Wine: a test root has no place
// in a real machine's store. Exit status 0 on success, 1 with a message on standard error.
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <string_view>

namespace {

// This is the 1 MiB named in the error text; a file of exactly 1,048,576 bytes still passes.
constexpr DWORD maxPemBytes = 1 << 20;

// The first call only measures and the second fills the buffer. Lengths are explicit, so no
// terminator is counted. Empty input returns early because the API rejects a zero length.
std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// UTF-16 to a console, UTF-8 bytes to a redirected stream.
int fail(const std::wstring& text) {
  const std::wstring line = L"trustca: " + text + L"\n";
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  // This call succeeds only on a console handle, so its result, not the mode, picks the branch.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  } else {
    const std::string bytes = utf8(line);
    WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  return 1;
}

// Wine's ntdll exports this function and Windows' own does not. The module is already loaded in
// the process, so there is no reference to release.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "/tmp/ca.pem" becomes "Z:/tmp/ca.pem", then "Z:\tmp\ca.pem". The prefix test must come before
// the slashes are turned.
std::wstring windowsPath(std::wstring p) {
  if (p.starts_with(L"/")) p.insert(0, L"Z:");
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

// Closes on every return path. CreateFileW reports failure as INVALID_HANDLE_VALUE, not null,
// hence the test.
struct handle {
  HANDLE h;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool readFile(const std::wstring& path, std::string& out) {
  const handle f{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Checked before the resize, which bounds the allocation and keeps the later DWORD cast
  // lossless.
  if (!GetFileSizeEx(f.h, &size) || size.QuadPart > maxPemBytes) return false;
  out.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD got = 0;
  // An empty file skips the read and succeeds with empty text; wmain then reports that it has no
  // certificate.
  if (!out.empty() && !ReadFile(f.h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return false;
  out.resize(got);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || argv[1][0] == L'\0') return fail(L"cách dùng: trustca TỆP-PEM");
  if (!underWine())
    return fail(L"chỉ chạy trong Wine: không thêm chứng chỉ thử vào kho của một máy Windows thật");
  const std::wstring name = argv[1];
  const std::wstring path = windowsPath(name);

  std::string pem;
  if (!readFile(path, pem)) return fail(L"không đọc được tệp \"" + name + L"\" (tối đa 1 MiB)");
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::size_t from = pem.find(begin);
  // Searching from the BEGIN marker ignores an earlier END. A missing BEGIN passes npos on, so one
  // test covers both markers.
  const std::size_t to = from == std::string::npos ? from : pem.find(end, from);
  if (to == std::string::npos) return fail(L"tệp \"" + name + L"\" không có chứng chỉ PEM");
  // Both markers are kept, as the header format expects them: from 10, to 100 and a 25-character
  // END give 115 characters.
  const std::string block = pem.substr(from, to + end.size() - from);

  DWORD size = 0;
  // With no buffer this call only reports the decoded size, and malformed base64 is refused here.
  if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return fail(L"chứng chỉ trong tệp \"" + name + L"\" không giải mã được");
  std::string der(size, '\0');
  CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
  if (!cert) return fail(L"chứng chỉ trong tệp \"" + name + L"\" không hợp lệ");

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    const DWORD e = GetLastError();
    CertFreeCertificateContext(cert);
    return fail(L"không mở được kho chứng chỉ ROOT của máy (lỗi " + std::to_wstring(e) + L")");
  }
  // Replacing an existing entry lets the program run repeatedly with the same certificate.
  const BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before the cleanup calls, which could overwrite the error code.
  const DWORD e = GetLastError();
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  if (!added) return fail(L"không thêm được chứng chỉ vào kho ROOT (lỗi " + std::to_wstring(e) + L")");
  return 0;
}
