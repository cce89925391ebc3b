Attribute VB_Name = "Kestrum"
' kestrum from VBA: hand short texts to other processes by name.
'
' Import this module (File, Import File). 32-bit Office takes the DLL of
' kestrum-1.0.0-win32.zip, 64-bit Office that of kestrum-1.0.0-win64.zip.
' A Declare of "kestrum.dll" finds the DLL in the Office program's folder or
' on PATH; else write its full path into each Lib "...", such as
' Lib "C:\Tools\kestrum\kestrum.dll".
'
' Names and texts are passed in the system's ANSI code page. A failing call
' raises error vbObjectError + 512 - result (a result is -1 to -5), with the
' library's words as its description.
Option Explicit

' The size a region is made with, by default in KestrumWrite and as
' KestrumRead takes it: a read must be given a size at least that of the
' region it reads, as its buffer holds only what a region of that size can.
Public Const KestrumDefaultSize As Long = 4096

' The names are regionName, not name: Name is a statement of VBA's own.
#If Win64 Then
Private Declare PtrSafe Function mmfwrite Lib "kestrum.dll" (ByVal text As String, ByVal regionName As String, ByVal size As Long, ByVal reserved As Long) As Long
Private Declare PtrSafe Function mmfread Lib "kestrum.dll" (ByVal buffer As String, ByVal regionName As String, ByVal reserved1 As Long, ByVal reserved2 As Long) As Long
Private Declare PtrSafe Function mmfdecon Lib "kestrum.dll" (ByVal reserved1 As Long, ByVal reserved2 As Long, ByVal reserved3 As Long, ByVal reserved4 As Long) As Long
#Else
' 32-bit: stdcall, named with the bytes of their arguments.
Private Declare Function mmfwrite Lib "kestrum.dll" Alias "_mmfwrite@16" (ByVal text As String, ByVal regionName As String, ByVal size As Long, ByVal reserved As Long) As Long
Private Declare Function mmfread Lib "kestrum.dll" Alias "_mmfread@16" (ByVal buffer As String, ByVal regionName As String, ByVal reserved1 As Long, ByVal reserved2 As Long) As Long
Private Declare Function mmfdecon Lib "kestrum.dll" Alias "_mmfdecon@16" (ByVal reserved1 As Long, ByVal reserved2 As Long, ByVal reserved3 As Long, ByVal reserved4 As Long) As Long
#End If

' What a region made with size holds, its text and the zero: size + 8
' rounded up to whole pages of 4096, less 8.
Public Function KestrumCapacity(ByVal size As Long) As Long
    KestrumCapacity = ((size + 8 + 4095) \ 4096) * 4096 - 8
End Function

' Stores text under regionName. The first write of a name makes its region
' with size bytes; Office holds it until KestrumRelease or Office ends.
Public Sub KestrumWrite(ByVal regionName As String, ByVal text As String, Optional ByVal size As Long = KestrumDefaultSize)
    Dim result As Long
    result = mmfwrite(text, regionName, size, 0)
    If result = 0 Then Exit Sub
    Dim meaning As String
    Select Case result
    Case -1: meaning = "refused: text or name empty, name over 255 bytes, size negative, 256 names held, or the held region cannot be reached"
    Case -2: meaning = "the region cannot be created or opened"
    Case -3: meaning = "the region cannot be mapped"
    Case -4: meaning = "the text with its zero does not fit in the region"
    Case -5: meaning = "another process's write of the region made no progress for 100 ms"
    Case Else: meaning = "unknown result"
    End Select
    Err.Raise vbObjectError + 512 - result, "kestrum", "mmfwrite: " & result & ": " & meaning
End Sub

' The text under regionName, of a region made with at most size bytes.
Public Function KestrumRead(ByVal regionName As String, Optional ByVal size As Long = KestrumDefaultSize) As String
    Dim buffer As String
    buffer = String$(KestrumCapacity(size), vbNullChar)
    Dim result As Long
    result = mmfread(buffer, regionName, 0, 0)
    If result <> 0 Then
        Err.Raise vbObjectError + 512 - result, "kestrum", "mmfread: " & result & ": no region of that name, " & _
                  "or it cannot be read now (a write of it stalled or died, or it holds no text)"
    End If
    KestrumRead = Left$(buffer, InStr(buffer, vbNullChar) - 1)
End Function

' Lets go of every region this Office process wrote; those nobody else
' holds vanish.
Public Sub KestrumRelease()
    mmfdecon 0, 0, 0, 0
End Sub
