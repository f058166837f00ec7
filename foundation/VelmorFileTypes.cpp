// The file-type table and its look-ups; see VelmorFileTypes.h.
#include "VelmorFileTypes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <strings.h>

#include "VelmorStringArray.h"

namespace {

// Fallback of GetMimeTypeForFile for a null name or an extension that has no row. Many rows of the
// table carry the same text themselves, "tmp" and "mkv" for instance, so a caller cannot tell from
// this value whether the extension was found; GetMimeEntryForFile tells the two apart by returning
// null.
const char kDefaultMimeType[] = "application/octet-stream";

// The position of a name is its group number: the last column of a kMimeRows row is an index into
// this list, so the "zip" row with group 3 belongs to "All Archives". A new group therefore goes
// at the end. Inserting or reordering names in the middle would silently relabel the existing
// rows, because nothing at compile time ties the two tables together.
const char* const kFileGroupNames[] = {
    "All Other Files",  "All Videos",      "All Music",        "All Archives",         "All Fonts",
    "All Pictures",     "All Source code", "All Executables",  "All Virtual Machines", "All Databases",
    "All Config files", "All Web files",   "All E-Mail files", "All Documents",
};
// Taken from the array, so that a name added above widens the range FileGroupToString accepts
// without a second edit; with the present names it is 14, which makes 0 to 13 the valid groups.
// The cast to int lets the bound be compared with a signed group number without mixing signed and
// unsigned operands.
const int kFileGroupCount = static_cast<int>(sizeof(kFileGroupNames) / sizeof(kFileGroupNames[0]));

// The rows as they are maintained: by file group, and within a group by extension. Fields:
// extension, MIME type, file-type code, description, file group. The look-ups never read this
// array directly but the sorted copy made by SortedTable.
const MimeEntry kMimeRows[] = {
    // 0 All Other Files
    {"", "application/octet-stream", 0, "(No File Extension)", 0},
    {"chm", "application/octet-stream", 0, "Compiled HTML Help File", 0},
    {"ds_store", "application/octet-stream", 0, "Mac OS Folder Settings", 0},
    {"hlp", "application/octet-stream", 0, "Windows Help File", 0},
    {"hsx", "application/octet-stream", 0, "Help Collection File", 0},
    {"hxk", "application/octet-stream", 0, "Help Keyword Index File", 0},
    {"inf", "application/octet-stream", 0, "Setup Information File", 0},
    {"tmp", "application/octet-stream", 0, "Temporary File", 0},
    // 1 All Videos
    {"3gp", "application/octet-stream", 14, "3GPP Multimedia File", 1},
    {"asx", "application/octet-stream", 14, "Advanced Stream Redirector File", 1},
    {"avi", "video/x-msvideo", 14, "Audio Video Interleave Movie", 1},
    {"avs", "application/octet-stream", 14, "AVS Video File", 1},
    {"bsf", "application/octet-stream", 14, "BSF Video Stream", 1},
    {"divx", "application/octet-stream", 14, "DivX Encoded Movie", 1},
    {"dl", "video/dl", 14, "DL Animation", 1},
    {"dv", "application/octet-stream", 14, "Digital Video File", 1},
    {"dvi", "application/x-dvi", 14, "DVI Video File", 1},
    {"dvr-ms", "application/octet-stream", 14, "Digital Video Recording", 1},
    {"fla", "application/octet-stream", 14, "Flash Movie Project", 1},
    {"flc", "application/octet-stream", 14, "FLIC Animation", 1},
    {"fli", "video/fli", 14, "FLIC Animation", 1},
    {"flic", "application/octet-stream", 14, "FLIC Animation", 1},
    {"flv", "video/x-flv", 14, "Flash Video File", 1},
    {"gl", "video/gl", 14, "GL Animation", 1},
    {"ifo", "application/octet-stream", 14, "DVD Information File", 1},
    {"ivf", "application/octet-stream", 14, "Indeo Video File", 1},
    {"m1v", "application/octet-stream", 14, "MPEG-1 Video File", 1},
    {"m2p", "application/octet-stream", 14, "MPEG-2 Program Stream", 1},
    {"m2ts", "application/octet-stream", 14, "MPEG-2 Transport Stream", 1},
    {"m2v", "application/octet-stream", 14, "MPEG-2 Video File", 1},
    {"m4v", "application/octet-stream", 14, "MPEG-4 Video File", 1},
    {"mgv", "application/octet-stream", 14, "Portable Console Video File", 1},
    {"mkv", "application/octet-stream", 14, "Matroska Video File", 1},
    {"mov", "video/quicktime", 14, "QuickTime Movie", 1},
    {"mp2v", "application/octet-stream", 14, "MPEG-2 Video File", 1},
    {"mp4", "application/octet-stream", 14, "MPEG-4 Video File", 1},
    {"mpe", "video/mpeg", 14, "MPEG Movie", 1},
    {"mpeg", "video/mpeg", 14, "MPEG Movie", 1},
    {"mpg", "video/mpeg", 14, "MPEG Movie", 1},
    {"ogm", "application/octet-stream", 14, "Ogg Media File", 1},
    {"qt", "video/quicktime", 14, "QuickTime Movie", 1},
    {"rm", "application/octet-stream", 14, "RealMedia File", 1},
    {"swf", "application/x-shockwave-flash", 2, "Flash Movie", 1},
    {"tp", "application/octet-stream", 14, "Video Transport Stream", 1},
    {"trp", "application/octet-stream", 14, "Video Transport Stream", 1},
    {"ts", "application/octet-stream", 14, "Video Transport Stream", 1},
    {"vob", "application/octet-stream", 14, "DVD Video Object File", 1},
    {"vro", "application/octet-stream", 14, "DVD Video Recording File", 1},
    {"wm", "application/octet-stream", 14, "Windows Media File", 1},
    {"wmv", "application/octet-stream", 14, "Windows Media Video File", 1},
    {"xvid", "application/octet-stream", 14, "Xvid Encoded Movie", 1},
    // 2 All Music
    {"aa", "application/octet-stream", 13, "Audible Audio Book", 2},
    {"aac", "audio/mpeg", 13, "Advanced Audio Coding File", 2},
    {"ac3", "application/octet-stream", 13, "AC-3 Audio File", 2},
    {"aif", "audio/x-aiff", 13, "Audio Interchange File", 2},
    {"aifc", "audio/x-aiff", 13, "Compressed Audio Interchange File", 2},
    {"aiff", "audio/x-aiff", 13, "Audio Interchange File", 2},
    {"aifr", "application/octet-stream", 13, "Audio Interchange File", 2},
    {"asf", "application/octet-stream", 13, "Advanced Systems Format File", 2},
    {"au", "audio/basic", 13, "Basic Audio File", 2},
    {"aud", "application/octet-stream", 13, "Audio File", 2},
    {"cda", "application/octet-stream", 13, "CD Audio Track", 2},
    {"dts", "application/octet-stream", 13, "DTS Audio File", 2},
    {"jam", "application/octet-stream", 13, "Jam Audio File", 2},
    {"m3u", "audio/x-mpegurl", 13, "MP3 Playlist", 2},
    {"m4a", "application/octet-stream", 13, "MPEG-4 Audio File", 2},
    {"m4p", "application/octet-stream", 13, "Protected MPEG-4 Audio File", 2},
    {"mid", "audio/midi", 13, "MIDI File", 2},
    {"midi", "audio/midi", 13, "MIDI File", 2},
    {"mp1", "application/octet-stream", 13, "MPEG Layer 1 Audio", 2},
    {"mp2", "video/mpeg", 14, "MPEG Layer 2 Audio", 2},
    {"mp2a", "application/octet-stream", 13, "MPEG Layer 2 Audio", 2},
    {"mp3", "audio/mpeg", 13, "Compressed Audio", 2},
    {"mpa", "application/octet-stream", 13, "MPEG Audio File", 2},
    {"mpega", "application/octet-stream", 13, "MPEG Audio File", 2},
    {"ogg", "application/ogg", 13, "Ogg Vorbis Audio File", 2},
    {"ra", "audio/x-realaudio", 13, "RealAudio File", 2},
    {"ram", "application/octet-stream", 13, "RealAudio Metadata File", 2},
    {"smf", "application/octet-stream", 13, "Standard MIDI File", 2},
    {"wav", "audio/x-wav", 13, "Wave Audio File", 2},
    {"wave", "application/octet-stream", 13, "Wave Audio File", 2},
    {"wma", "application/octet-stream", 13, "Windows Media Audio File", 2},
    {"wpl", "application/octet-stream", 13, "Windows Media Playlist", 2},
    // 3 All Archives
    {"7-zip", "application/octet-stream", 11, "Compressed Archive File", 3},
    {"7z", "application/octet-stream", 11, "Compressed Archive File", 3},
    {"7zip", "application/octet-stream", 11, "Compressed Archive File", 3},
    {"a09", "application/octet-stream", 11, "Split Archive Volume", 3},
    {"ace", "application/octet-stream", 11, "ACE Compressed Archive", 3},
    {"ain", "application/octet-stream", 11, "AIN Compressed Archive", 3},
    {"arj", "application/octet-stream", 11, "ARJ Compressed Archive", 3},
    {"bak", "application/octet-stream", 11, "Backup File", 3},
    {"bin", "application/octet-stream", 11, "Binary File", 3},
    {"bkf", "application/octet-stream", 11, "Windows Backup File", 3},
    {"bz", "application/octet-stream", 11, "Bzip Compressed File", 3},
    {"bz2", "application/x-bzip2", 11, "Bzip2 Compressed File", 3},
    {"cab", "application/octet-stream", 11, "Cabinet Archive", 3},
    {"cue", "application/octet-stream", 11, "CD Cue Sheet", 3},
    {"daa", "application/octet-stream", 16, "Direct Access Archive Image", 3},
    {"dao", "application/octet-stream", 16, "Disc At Once CD Image", 3},
    {"deb", "application/x-debian-package", 7, "Debian Install Package", 3},
    {"dmg", "application/octet-stream", 16, "Mac OS X Disk Image", 3},
    {"gtar", "application/x-gtar", 11, "GNU Tar Archive", 3},
    {"gz", "application/x-gzip", 11, "Gzip Compressed Archive", 3},
    {"gzip", "application/octet-stream", 11, "Gzip Compressed Archive", 3},
    {"hqx", "application/mac-binhex40", 11, "BinHex Encoded File", 3},
    {"img", "application/octet-stream", 16, "Disk Image File", 3},
    {"iso", "application/octet-stream", 16, "Binary Image File", 3},
    {"isz", "application/octet-stream", 11, "Compressed ISO Disc Image", 3},
    {"jar", "application/octet-stream", 11, "Java Archive", 3},
    {"lha", "application/octet-stream", 11, "LHA Compressed Archive", 3},
    {"lzh", "application/octet-stream", 11, "LZH Compressed Archive", 3},
    {"lzw", "application/octet-stream", 11, "LZW Compressed File", 3},
    {"msi", "application/octet-stream", 11, "Windows Installer Package", 3},
    {"nrg", "application/octet-stream", 16, "CD/DVD Disc Image", 3},
    {"r00", "application/octet-stream", 11, "Split RAR Archive Volume", 3},
    {"r01", "application/octet-stream", 11, "Split RAR Archive Volume", 3},
    {"r02", "application/octet-stream", 11, "Split RAR Archive Volume", 3},
    {"r03", "application/octet-stream", 11, "Split RAR Archive Volume", 3},
    {"rar", "application/rar", 11, "RAR Compressed Archive", 3},
    {"rpm", "application/x-rpm", 7, "RPM Install Package", 3},
    {"sit", "application/x-stuffit", 11, "StuffIt Archive", 3},
    {"sit5", "application/octet-stream", 11, "StuffIt 5 Archive", 3},
    {"sitd", "application/octet-stream", 11, "StuffIt Deluxe Archive", 3},
    {"sitx", "application/octet-stream", 11, "StuffIt X Archive", 3},
    {"tao", "application/octet-stream", 16, "Track At Once CD Image", 3},
    {"tar", "application/x-tar", 11, "Tar Archive", 3},
    {"tgz", "application/x-gtar", 11, "Gzipped Tar Archive", 3},
    {"tib", "application/octet-stream", 16, "Disk Image Backup File", 3},
    {"torrent", "application/x-bittorrent", 11, "BitTorrent Information File", 3},
    {"uif", "application/octet-stream", 16, "Universal Image Format Disc", 3},
    {"wsz", "application/octet-stream", 11, "Zipped Player Skin", 3},
    {"z", "application/x-compress", 11, "Unix Compressed File", 3},
    {"z01", "application/octet-stream", 11, "Split Zip Archive Volume", 3},
    {"z02", "application/octet-stream", 11, "Split Zip Archive Volume", 3},
    {"z03", "application/octet-stream", 11, "Split Zip Archive Volume", 3},
    {"z04", "application/octet-stream", 11, "Split Zip Archive Volume", 3},
    {"z05", "application/octet-stream", 11, "Split Zip Archive Volume", 3},
    {"zip", "application/zip", 11, "Compressed Archive File", 3},
    {"zip2", "application/octet-stream", 11, "Compressed Archive File", 3},
    // 4 All Fonts
    {"abf", "application/octet-stream", 2, "Binary Screen Font", 4},
    {"atm", "application/octet-stream", 2, "Type Manager Font", 4},
    {"bmf", "application/octet-stream", 2, "Bitmap Font File", 4},
    {"fnt", "application/octet-stream", 2, "Windows Font File", 4},
    {"fon", "application/octet-stream", 2, "Windows Bitmap Font", 4},
    {"fond", "application/octet-stream", 2, "Mac OS Font Resource", 4},
    {"ofm", "application/octet-stream", 2, "Type 1 Font Metrics File", 4},
    {"otf", "application/octet-stream", 2, "OpenType Font", 4},
    {"pfb", "application/octet-stream", 2, "Printer Font Binary", 4},
    {"ttc", "application/octet-stream", 2, "TrueType Font Collection", 4},
    {"ttf", "application/octet-stream", 2, "TrueType Font", 4},
    // 5 All Pictures
    {"3ds", "application/octet-stream", 4, "3D Studio Scene", 5},
    {"abr", "application/octet-stream", 4, "Photoshop Brush File", 5},
    {"act", "application/octet-stream", 4, "Photoshop Color Table", 5},
    {"ai", "application/postscript", 4, "Adobe Illustrator File", 5},
    {"ai3", "application/octet-stream", 4, "Adobe Illustrator 3 File", 5},
    {"ai4", "application/octet-stream", 4, "Adobe Illustrator 4 File", 5},
    {"ai5", "application/octet-stream", 4, "Adobe Illustrator 5 File", 5},
    {"ai6", "application/octet-stream", 4, "Adobe Illustrator 6 File", 5},
    {"ai7", "application/octet-stream", 4, "Adobe Illustrator 7 File", 5},
    {"ai8", "application/octet-stream", 4, "Adobe Illustrator 8 File", 5},
    {"ani", "application/octet-stream", 4, "Animated Cursor", 5},
    {"asl", "application/octet-stream", 4, "Photoshop Style File", 5},
    {"blend", "application/octet-stream", 4, "Blender 3D Scene", 5},
    {"bmp", "image/bmp", 4, "Bitmap Image", 5},
    {"c4d", "application/octet-stream", 4, "Cinema 4D Model", 5},
    {"cdr", "application/octet-stream", 4, "CorelDRAW Drawing", 5},
    {"cmx", "application/octet-stream", 4, "Corel Metafile Exchange Image", 5},
    {"cpl", "application/octet-stream", 4, "Corel Color Palette", 5},
    {"cpt", "application/mac-compactpro", 4, "Corel Photo-Paint Image", 5},
    {"cr2", "application/octet-stream", 4, "Canon Raw Image", 5},
    {"crw", "application/octet-stream", 4, "Canon Raw Image", 5},
    {"cur", "application/octet-stream", 4, "Windows Cursor", 5},
    {"dcr", "application/x-director", 4, "Kodak Raw Image", 5},
    {"dng", "application/octet-stream", 4, "Digital Negative Image", 5},
    {"dwg", "application/octet-stream", 4, "AutoCAD Drawing", 5},
    {"dxf", "application/octet-stream", 4, "Drawing Exchange Format File", 5},
    {"emf", "application/octet-stream", 4, "Enhanced Windows Metafile", 5},
    {"eps", "application/postscript", 4, "Encapsulated PostScript File", 5},
    {"epsf", "application/octet-stream", 4, "Encapsulated PostScript File", 5},
    {"gif", "image/gif", 4, "GIF Image", 5},
    {"icns", "application/octet-stream", 4, "Mac OS X Icon", 5},
    {"ico", "image/x-icon", 4, "Windows Icon", 5},
    {"ind", "application/octet-stream", 4, "InDesign File", 5},
    {"indd", "application/octet-stream", 4, "InDesign Document", 5},
    {"indl", "application/octet-stream", 4, "InDesign Language File", 5},
    {"inx", "application/octet-stream", 4, "InDesign Interchange File", 5},
    {"jp2", "application/octet-stream", 4, "JPEG 2000 Image", 5},
    {"jpeg", "image/jpeg", 4, "JPEG Image", 5},
    {"jpg", "image/jpeg", 4, "JPEG Image", 5},
    {"lwo", "application/octet-stream", 4, "LightWave 3D Object", 5},
    {"lws", "application/octet-stream", 4, "LightWave 3D Scene", 5},
    {"ma", "application/octet-stream", 4, "Maya ASCII Scene", 5},
    {"max", "application/octet-stream", 4, "3ds Max Scene", 5},
    {"mb", "application/octet-stream", 4, "Maya Binary Scene", 5},
    {"mdi", "application/octet-stream", 4, "Document Imaging File", 5},
    {"mds", "application/octet-stream", 4, "Media Descriptor File", 5},
    {"mng", "application/octet-stream", 4, "Multiple-image Network Graphic", 5},
    {"mrw", "application/octet-stream", 4, "Minolta Raw Image", 5},
    {"odg", "application/vnd.oasis.opendocument.graphics", 4, "OpenDocument Drawing", 5},
    {"pbm", "image/x-portable-bitmap", 4, "Portable Bitmap Image", 5},
    {"pdd", "application/octet-stream", 4, "PhotoDeluxe Image", 5},
    {"pgm", "image/x-portable-graymap", 4, "Portable Graymap Image", 5},
    {"png", "image/png", 4, "Portable Network Graphic", 5},
    {"pnm", "image/x-portable-anymap", 4, "Portable Anymap Image", 5},
    {"pov", "application/octet-stream", 4, "POV-Ray Scene", 5},
    {"ppm", "image/x-portable-pixmap", 4, "Portable Pixmap Image", 5},
    {"psb", "application/octet-stream", 4, "Photoshop Large Document", 5},
    {"psd", "application/octet-stream", 4, "Photoshop Document", 5},
    {"psf", "application/octet-stream", 4, "Photoshop Proof Settings", 5},
    {"psp", "application/octet-stream", 4, "Paint Shop Pro Image", 5},
    {"qxd", "application/octet-stream", 4, "QuarkXPress Document", 5},
    {"qxp", "application/octet-stream", 4, "QuarkXPress Project", 5},
    {"raf", "application/octet-stream", 4, "Fuji Raw Image", 5},
    {"raw", "application/octet-stream", 4, "Raw Image Data", 5},
    {"svg", "image/svg+xml", 4, "Scalable Vector Graphic", 5},
    {"tga", "application/octet-stream", 4, "Targa Image", 5},
    {"thm", "application/octet-stream", 4, "Thumbnail Image", 5},
    {"tif", "image/tiff", 4, "TIFF Image", 5},
    {"tiff", "image/tiff", 4, "TIFF Image", 5},
    {"vrml", "x-world/x-vrml", 4, "VRML World", 5},
    {"wba", "application/octet-stream", 0, "WindowBlinds Theme", 5},
    {"wmf", "application/octet-stream", 4, "Windows Metafile", 5},
    {"wrl", "x-world/x-vrml", 4, "VRML World", 5},
    {"x3f", "application/octet-stream", 4, "Sigma Raw Image", 5},
    {"xar", "application/octet-stream", 4, "Xara Drawing", 5},
    {"xbm", "image/x-xbitmap", 4, "X Bitmap Image", 5},
    {"xcf", "application/octet-stream", 4, "GIMP Image", 5},
    {"xpm", "image/x-xpixmap", 4, "X Pixmap Image", 5},
    // 6 All Source code
    {"as", "application/octet-stream", 8, "ActionScript File", 6},
    {"ascx", "application/octet-stream", 8, "ASP.NET User Control", 6},
    {"asm", "application/octet-stream", 8, "Assembly Source Code", 6},
    {"asmx", "application/octet-stream", 8, "ASP.NET Web Service", 6},
    {"asp", "application/octet-stream", 8, "Active Server Page", 6},
    {"aspx", "application/octet-stream", 8, "ASP.NET Web Page", 6},
    {"bas", "application/octet-stream", 8, "BASIC Source Code", 6},
    {"c", "text/plain", 8, "C Source Code", 6},
    {"cfm", "application/octet-stream", 8, "ColdFusion Markup File", 6},
    {"cls", "application/octet-stream", 8, "Visual Basic Class Module", 6},
    {"cpp", "text/plain", 8, "C++ Source Code", 6},
    {"cs", "application/octet-stream", 8, "C# Source Code", 6},
    {"csproj", "application/octet-stream", 8, "C# Project File", 6},
    {"cxx", "application/octet-stream", 8, "C++ Source Code", 6},
    {"do", "application/octet-stream", 8, "Do Script File", 6},
    {"dsp", "application/octet-stream", 8, "Developer Studio Project", 6},
    {"dsw", "application/octet-stream", 8, "Developer Studio Workspace", 6},
    {"f", "application/octet-stream", 8, "Fortran Source Code", 6},
    {"f90", "application/octet-stream", 8, "Fortran 90 Source Code", 6},
    {"f95", "application/octet-stream", 8, "Fortran 95 Source Code", 6},
    {"h", "text/plain", 8, "C Header File", 6},
    {"hh", "text/plain", 8, "C++ Header File", 6},
    {"hpp", "text/plain", 8, "C++ Header File", 6},
    {"idl", "application/octet-stream", 8, "Interface Definition File", 6},
    {"java", "application/octet-stream", 8, "Java Source Code", 6},
    {"js", "application/x-javascript", 8, "JavaScript File", 6},
    {"jsf", "application/octet-stream", 8, "JavaServer Faces Page", 6},
    {"lua", "application/octet-stream", 8, "Lua Source Code", 6},
    {"mel", "application/octet-stream", 8, "Maya Embedded Language Script", 6},
    {"pas", "application/octet-stream", 8, "Pascal Source Code", 6},
    {"php", "application/x-httpd-php", 8, "PHP Source Code", 6},
    {"php2", "application/octet-stream", 8, "PHP Source Code", 6},
    {"php3", "application/octet-stream", 8, "PHP Source Code", 6},
    {"php4", "application/octet-stream", 8, "PHP Source Code", 6},
    {"php5", "application/octet-stream", 8, "PHP Source Code", 6},
    {"phps", "application/octet-stream", 8, "PHP Source Code", 6},
    {"phtml", "application/x-httpd-php", 8, "PHP Web Page", 6},
    {"pl", "application/x-perl", 8, "Perl Script", 6},
    {"pm", "application/x-perl", 8, "Perl Module", 6},
    {"py", "application/octet-stream", 8, "Python Script", 6},
    {"pyc", "application/octet-stream", 8, "Compiled Python Script", 6},
    {"pyo", "application/octet-stream", 8, "Optimized Python Script", 6},
    {"rb", "application/octet-stream", 8, "Ruby Script", 6},
    {"rc", "application/octet-stream", 8, "Resource Script", 6},
    {"resx", "application/octet-stream", 8, ".NET Resource File", 6},
    {"scpt", "application/octet-stream", 8, "AppleScript File", 6},
    {"sln", "application/octet-stream", 8, "Visual Studio Solution", 6},
    {"tcl", "application/x-tcl", 8, "Tcl Script", 6},
    {"tpl", "application/octet-stream", 8, "Template File", 6},
    {"vb", "application/octet-stream", 8, "Visual Basic Source Code", 6},
    {"vbproj", "application/octet-stream", 8, "Visual Basic Project", 6},
    {"vbs", "application/octet-stream", 8, "VBScript File", 6},
    {"vcproj", "application/octet-stream", 8, "Visual C++ Project", 6},
    // 7 All Executables
    {"8bf", "application/octet-stream", 15, "Photoshop Plug-in", 7},
    {"bat", "application/x-msdos-program", 15, "Batch File", 7},
    {"class", "application/octet-stream", 15, "Java Class File", 7},
    {"com", "application/x-msdos-program", 15, "DOS Command File", 7},
    {"dll", "application/octet-stream", 15, "Dynamic Library", 7},
    {"exe", "application/octet-stream", 15, "Executable File", 7},
    {"gadget", "application/octet-stream", 15, "Windows Gadget", 7},
    {"lnk", "application/octet-stream", 15, "Windows Shortcut", 7},
    {"o", "application/octet-stream", 15, "Object File", 7},
    {"obj", "application/octet-stream", 15, "Object File", 7},
    {"ocx", "application/octet-stream", 15, "ActiveX Control", 7},
    {"pdb", "application/octet-stream", 15, "Program Debug Database", 7},
    {"so", "application/octet-stream", 15, "Shared Library", 7},
    {"sys", "application/octet-stream", 15, "System Driver File", 7},
    {"tlb", "application/octet-stream", 15, "Type Library", 7},
    {"vbx", "application/octet-stream", 15, "Visual Basic Custom Control", 7},
    {"vxd", "application/octet-stream", 15, "Virtual Device Driver", 7},
    {"xpi", "application/octet-stream", 15, "Cross-Platform Installer", 7},
    // 8 All Virtual Machines
    {"hdd", "application/octet-stream", 16, "Virtual Hard Disk Image", 8},
    {"nvram", "application/octet-stream", 16, "Virtual Machine BIOS Settings", 8},
    {"pvs", "application/octet-stream", 16, "Virtual Machine Settings", 8},
    {"sav", "application/octet-stream", 16, "Virtual Machine Saved State", 8},
    {"vfd", "application/octet-stream", 16, "Virtual Floppy Disk", 8},
    {"vhd", "application/octet-stream", 16, "Virtual Hard Disk", 8},
    {"vmc", "application/octet-stream", 16, "Virtual Machine Configuration", 8},
    {"vmdk", "application/octet-stream", 16, "Virtual Machine Disk", 8},
    {"vmem", "application/octet-stream", 16, "Virtual Machine Memory File", 8},
    {"vmsd", "application/octet-stream", 16, "Virtual Machine Snapshot Metadata", 8},
    {"vmsn", "application/octet-stream", 16, "Virtual Machine Snapshot", 8},
    {"vmss", "application/octet-stream", 16, "Virtual Machine Suspended State", 8},
    {"vmtm", "application/octet-stream", 16, "Virtual Machine Team File", 8},
    {"vmx", "application/octet-stream", 16, "Virtual Machine Configuration", 8},
    {"vmxf", "application/octet-stream", 16, "Virtual Machine Team Member File", 8},
    {"vsv", "application/octet-stream", 16, "Virtual Machine Saved State", 8},
    {"vud", "application/octet-stream", 16, "Virtual Undo Disk", 8},
    // 9 All Databases
    {"3dr", "application/octet-stream", 0, "3D Database File", 9},
    {"accdb", "application/octet-stream", 0, "Access Database", 9},
    {"accde", "application/octet-stream", 0, "Access Execute-Only Database", 9},
    {"accdr", "application/octet-stream", 0, "Access Runtime Database", 9},
    {"accdt", "application/octet-stream", 0, "Access Database Template", 9},
    {"adn", "application/octet-stream", 0, "Access Blank Project Template", 9},
    {"adp", "application/octet-stream", 0, "Access Project", 9},
    {"db", "application/octet-stream", 0, "Database File", 9},
    {"dbf", "application/octet-stream", 0, "dBASE Database File", 9},
    {"frm", "application/octet-stream", 0, "MySQL Table Format File", 9},
    {"ldb", "application/octet-stream", 0, "Access Lock File", 9},
    {"ldf", "application/octet-stream", 0, "SQL Server Transaction Log", 9},
    {"mda", "application/octet-stream", 0, "Access Add-in", 9},
    {"mdb", "application/octet-stream", 0, "Access Database", 9},
    {"mde", "application/octet-stream", 0, "Access Compiled Database", 9},
    {"mdf", "application/octet-stream", 0, "SQL Server Database", 9},
    {"mdn", "application/octet-stream", 0, "Access Blank Database Template", 9},
    {"mdv", "application/octet-stream", 0, "Database File", 9},
    {"mdw", "application/octet-stream", 0, "Access Workgroup File", 9},
    {"mdx", "application/octet-stream", 0, "dBASE Multiple Index File", 9},
    {"myd", "application/octet-stream", 0, "MySQL Table Data", 9},
    {"myi", "application/octet-stream", 0, "MySQL Table Index", 9},
    {"odb", "application/vnd.oasis.opendocument.database", 0, "OpenDocument Database", 9},
    {"sql", "application/octet-stream", 0, "SQL Script", 9},
    {"wdb", "application/octet-stream", 0, "Works Database", 9},
    {"wmdb", "application/octet-stream", 0, "Windows Media Library Database", 9},
    // 10 All Config files
    {"cfg", "application/octet-stream", 0, "Configuration File", 10},
    {"ctt", "application/octet-stream", 0, "Messenger Contact List", 10},
    {"ini", "application/octet-stream", 0, "Text Configuration File", 10},
    // 11 All Web files
    {"css", "text/css", 10, "Cascading Style Sheet", 11},
    {"dtd", "text/xml", 17, "Document Type Definition", 11},
    {"htm", "text/html", 10, "HTML file", 11},
    {"html", "text/html", 10, "HTML file", 11},
    {"mhtml", "application/octet-stream", 10, "MIME HTML Web Archive", 11},
    {"rss", "application/octet-stream", 17, "RSS Feed", 11},
    {"shtml", "application/octet-stream", 10, "Server Side Include HTML File", 11},
    {"xsd", "application/octet-stream", 17, "XML Schema", 11},
    {"xsl", "text/xml", 17, "XSL Style Sheet", 11},
    // 12 All E-Mail files
    {"eml", "application/octet-stream", 0, "E-mail File", 12},
    {"ost", "application/octet-stream", 0, "Outlook Offline Folder File", 12},
    {"pst", "application/octet-stream", 0, "Outlook Personal Folder File", 12},
    // 13 All Documents
    {"1st", "application/octet-stream", 0, "Readme File", 13},
    {"abw", "application/octet-stream", 9, "AbiWord Document", 13},
    {"chrt", "application/x-kchart", 5, "KChart Chart", 13},
    {"csv", "application/excel", 1, "Comma Separated Value File", 13},
    {"cwk", "application/octet-stream", 1, "AppleWorks Document", 13},
    {"doc", "application/msword", 9, "Microsoft Word Document", 13},
    {"docm", "application/msword", 9, "Word Macro-Enabled Document", 13},
    {"docx", "application/msword", 9, "Word Document", 13},
    {"dot", "application/msword", 9, "Word Document Template", 13},
    {"dotm", "application/octet-stream", 9, "Word Macro-Enabled Template", 13},
    {"dotx", "application/msword", 9, "Word Document Template", 13},
    {"frame", "application/x-maker", 0, "FrameMaker Document", 13},
    {"insx", "application/octet-stream", 3, "Electronic Form File", 13},
    {"key", "application/octet-stream", 5, "Keynote Presentation", 13},
    {"keynote", "application/octet-stream", 5, "Keynote Presentation", 13},
    {"kil", "application/x-killustrator", 4, "KIllustrator Drawing", 13},
    {"kmz", "application/octet-stream", 3, "Zipped Keyhole Markup File", 13},
    {"kpr", "application/x-kpresenter", 5, "KPresenter Presentation", 13},
    {"kpt", "application/x-kpresenter", 5, "KPresenter Template", 13},
    {"ksp", "application/x-kspread", 1, "KSpread Spreadsheet", 13},
    {"kwd", "application/x-kword", 9, "KWord Document", 13},
    {"kwt", "application/x-kword", 9, "KWord Template", 13},
    {"log", "application/octet-stream", 0, "Log File", 13},
    {"lwp", "application/octet-stream", 9, "Word Pro Document", 13},
    {"maker", "application/x-maker", 0, "FrameMaker Document", 13},
    {"mpp", "application/octet-stream", 3, "Project Plan File", 13},
    {"nfo", "application/octet-stream", 0, "Information File", 13},
    {"odc", "application/vnd.oasis.opendocument.chart", 5, "OpenDocument Chart", 13},
    {"odf", "application/vnd.oasis.opendocument.formula", 0, "OpenDocument Formula", 13},
    {"odi", "application/vnd.oasis.opendocument.image", 4, "OpenDocument Image", 13},
    {"odm", "application/vnd.oasis.opendocument.text-master", 9, "OpenDocument Master Document", 13},
    {"odp", "application/vnd.oasis.opendocument.presentation", 5, "OpenDocument Presentation", 13},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", 1, "OpenDocument Spreadsheet", 13},
    {"odt", "application/vnd.oasis.opendocument.text", 9, "OpenDocument Text Document", 13},
    {"one", "application/msonenote", 3, "OneNote Section", 13},
    {"onepkg", "application/octet-stream", 3, "OneNote Package", 13},
    {"onetoc", "application/msonenote", 3, "OneNote Table of Contents", 13},
    {"onetoc2", "application/msonenote", 3, "OneNote Table of Contents", 13},
    {"otg", "application/vnd.oasis.opendocument.graphics-template", 0, "OpenDocument Drawing Template", 13},
    {"oth", "application/vnd.oasis.opendocument.text-web", 9, "OpenDocument HTML Template", 13},
    {"otp", "application/vnd.oasis.opendocument.presentation-template", 5, "OpenDocument Presentation Template", 13},
    {"ots", "application/vnd.oasis.opendocument.spreadsheet-template", 1, "OpenDocument Spreadsheet Template", 13},
    {"ott", "application/vnd.oasis.opendocument.text-template", 9, "OpenDocument Text Template", 13},
    {"pages", "application/octet-stream", 9, "Pages Document", 13},
    {"pdf", "application/pdf", 12, "Adobe Acrobat File", 13},
    {"pot", "application/octet-stream", 5, "PowerPoint Template", 13},
    {"potm", "application/powerpoint", 5, "PowerPoint Macro-Enabled Template", 13},
    {"potx", "application/powerpoint", 5, "PowerPoint Template", 13},
    {"pps", "application/powerpoint", 5, "PowerPoint Slide Show", 13},
    {"ppsm", "application/powerpoint", 5, "PowerPoint Macro-Enabled Slide Show", 13},
    {"ppsx", "application/powerpoint", 5, "PowerPoint Slide Show", 13},
    {"ppt", "application/powerpoint", 5, "PowerPoint Presentation", 13},
    {"pptm", "application/powerpoint", 5, "PowerPoint Macro Presentation", 13},
    {"pptx", "application/powerpoint", 5, "PowerPoint Presentation", 13},
    {"prt", "application/octet-stream", 5, "Presentation File", 13},
    {"ps", "application/postscript", 12, "PostScript File", 13},
    {"pub", "application/octet-stream", 9, "Publisher Document", 13},
    {"pxl", "application/octet-stream", 1, "Pocket Excel Spreadsheet", 13},
    {"qpw", "application/octet-stream", 1, "Quattro Pro Spreadsheet", 13},
    {"rtf", "text/rtf", 9, "Rich Text Format File", 13},
    {"sdc", "application/octet-stream", 1, "StarCalc Spreadsheet", 13},
    {"shw", "application/octet-stream", 5, "Presentations Slide Show", 13},
    {"slk", "application/octet-stream", 1, "SYLK Spreadsheet", 13},
    {"sxc", "application/vnd.sun.xml.calc", 1, "StarOffice Calc Spreadsheet", 13},
    {"sxw", "application/vnd.sun.xml.writer", 9, "StarOffice Writer Document", 13},
    {"tax", "application/octet-stream", 0, "Tax Return File", 13},
    {"thmx", "application/octet-stream", 5, "Office Theme", 13},
    {"txt", "text/plain", 6, "Text File", 13},
    {"vcf", "text/x-vCard", 18, "V-Card File", 13},
    {"vds", "application/octet-stream", 3, "Visio Drawing File", 13},
    {"vor", "application/octet-stream", 3, "Document Template File", 13},
    {"vsd", "application/octet-stream", 3, "Visio Drawing", 13},
    {"vst", "application/octet-stream", 3, "Visio Drawing Template", 13},
    {"wke", "application/octet-stream", 1, "Spreadsheet File", 13},
    {"wki", "application/octet-stream", 1, "Spreadsheet File", 13},
    {"wks", "application/octet-stream", 1, "Works Spreadsheet", 13},
    {"wku", "application/octet-stream", 1, "Spreadsheet File", 13},
    {"wpd", "application/octet-stream", 9, "WordPerfect Document", 13},
    {"wps", "application/octet-stream", 9, "Works Word Processor Document", 13},
    {"wpt", "application/octet-stream", 9, "Works Template", 13},
    {"xlam", "application/excel", 1, "Excel Add-in", 13},
    {"xls", "application/excel", 1, "Excel Spreadsheet", 13},
    {"xlsb", "application/excel", 1, "Excel Binary Spreadsheet", 13},
    {"xlsm", "application/excel", 1, "Excel Macro-Enabled Spreadsheet", 13},
    {"xlsx", "application/excel", 1, "Excel Spreadsheet", 13},
    {"xlt", "application/excel", 1, "Excel Template", 13},
    {"xltm", "application/excel", 1, "Excel Macro-Enabled Template", 13},
    {"xltx", "application/excel", 1, "Excel Template", 13},
    {"xml", "text/xml", 17, "XML Document", 13},
    {"xps", "application/octet-stream", 0, "XML Paper Specification File", 13},
    {"xsf", "application/octet-stream", 3, "InfoPath Form Definition", 13},
    {"xsn", "application/octet-stream", 3, "InfoPath Form Template", 13},
};

// Has to be a compile-time constant, because it is also the size of the std::array that
// SortedTable fills. Dividing the two sizes works only while kMimeRows is a true array in scope;
// applied to a pointer, the same expression would give an unrelated number.
const size_t kMimeRowCount = sizeof(kMimeRows) / sizeof(kMimeRows[0]);
// Whoever adds or removes a row must change this number too, otherwise the build stops. That turns
// a row lost or doubled by accident, say in a merge, into a compile error. It checks the count
// alone: a repeated extension or a group number without a name still compiles.
static_assert(kMimeRowCount == 449, "the file-type table has 449 rows");

// The order of the sorted copy. It has to agree with the comparison inside GetMimeEntryForFile,
// since a binary search over rows sorted by another rule can miss rows that are present. Change
// both together or neither.
bool ExtensionLess(const MimeEntry& a, const MimeEntry& b)
{
    // Strictly less, as std::sort requires: for "JPG" and "jpg" the result is false both ways
    // round, which makes them equal. A "<= 0" here would break that requirement and leave the sort
    // undefined. A shorter text comes before a longer one that starts with it, so "mp2" precedes
    // "mp2a", and "7-zip" precedes "7z" because '-' has a lower code than 'z'.
    return strcasecmp(a.extension, b.extension) < 0;
}

// The rows ordered by extension, compared with strcasecmp as the binary search compares them.
// The copy is made on first use; a function-local static is initialised exactly once even when
// several threads arrive together, and the others wait until it is complete.
const std::array<MimeEntry, kMimeRowCount>& SortedTable()
{
    // The lambda is called on the spot, so filling and sorting are both part of the
    // initialisation: a thread that gets past this line sees the finished order, and the table can
    // be const from then on. Nothing inside the lambda may call SortedTable or a look-up built on
    // it, because re-entering the initialisation of the same static is undefined behaviour.
    static const std::array<MimeEntry, kMimeRowCount> sorted = [] {
        // Declared without initial values; that is acceptable only because the copy that follows
        // writes every element before the sort reads one.
        std::array<MimeEntry, kMimeRowCount> rows;
        // Source and destination both have kMimeRowCount elements, so the copy fills the array
        // exactly and cannot run past its end. Sorting a copy leaves kMimeRows in its order by
        // group, which is the order people edit.
        std::copy(std::begin(kMimeRows), std::end(kMimeRows), rows.begin());
        // Needed because the source order is by group first: "mpg" of group 1 stands ahead of
        // "mp3" of group 2 there, while the search needs "mp3" first. std::sort does not keep
        // equal elements in their source order, so if two rows shared an extension, even in
        // different case, it would be unspecified which of them a look-up returns. Each extension
        // should therefore have one row, whatever group it could also fit.
        std::sort(rows.begin(), rows.end(), ExtensionLess);
        return rows;
    }();
    // Returned by reference to the one static copy. The entries handed out by GetMimeEntryForFile
    // point into it, so they stay valid after the call and two look-ups of the same extension give
    // the same address.
    return sorted;
}

}  // namespace

// The look-up on which the MIME type, file type and file group functions rest. It cuts the
// extension from the name and searches the sorted rows for it without regard to case: "photo.JPG"
// finds the "jpg" row with image/jpeg, type 4 and group 5. The result belongs to the table and
// must not be freed; it is null for a null name and for an unknown extension. A caller that needs
// several columns can call this once instead of searching again for each.
const MimeEntry* GetMimeEntryForFile(const char* name)
{
    // strrchr may not be given a null pointer. A null name also differs from an empty one in its
    // result: null gives no entry, while "" goes on to the row for names without extension.
    if (name == nullptr) {
        return nullptr;
    }
    // Deliberately the last dot of the whole text, folders included: callers pass bare names
    // as well as paths, and a dot-less name below a dotted folder simply finds no row.
    const char* dot = strrchr(name, '.');
    // Points into the caller's text, so nothing is allocated and the case is left as it came.
    // "archive.tar.gz" gives "gz", hence the Gzip row and not a tar one. "Makefile" has no dot and
    // "report." has nothing after it; both give the empty text, which is a real key of the table,
    // the "(No File Extension)" row. A name such as ".DS_Store" is all extension and finds the
    // "ds_store" row.
    const char* extension = dot != nullptr ? dot + 1 : "";

    // This must remain a reference. The function returns the address of one of these rows, and
    // with a local copy of the array that address would be dead as soon as the function returned.
    const std::array<MimeEntry, kMimeRowCount>& table = SortedTable();
    // Finds the first row whose extension is not less than the key, in about nine comparisons for
    // 449 rows. The comparison takes a row on the left and the bare key on the right, which is the
    // argument order lower_bound uses, so no MimeEntry has to be built just to hold the key.
    // ExtensionLess cannot be passed here because it takes two rows.
    auto found = std::lower_bound(table.begin(), table.end(), extension, [](const MimeEntry& row, const char* key) {
        // Ignoring case here is what lets "JPG" and "Jpg" reach the "jpg" row without a lower-case
        // copy of the name. It is the same rule as in ExtensionLess and has to stay so.
        return strcasecmp(row.extension, key) < 0;
    });
    // lower_bound gives a position, not a match, so the hit must be confirmed. For "jpe" it stops
    // at "jpeg", the next row in order, and the second test rejects it. For "zzz", which sorts
    // after the last row "zip2", it gives the end; that test comes first because the end position
    // must not be dereferenced.
    if (found == table.end() || strcasecmp(found->extension, extension) != 0) {
        return nullptr;
    }
    // Turns the iterator into a plain pointer to the row in the static table, so that null can
    // stand for "not found".
    return &*found;
}

// The MIME type to use for a name, with a usable answer for every input: "song.mp3" gives
// audio/mpeg, "data.foo" and a null name give application/octet-stream. Only the name is looked
// at; the contents of the file play no part. The returned text is constant and must not be freed.
const char* GetMimeTypeForFile(const char* name)
{
    // The null name needs no test of its own here or in the two functions below:
    // GetMimeEntryForFile answers it with null, just as it does an unknown extension, and both
    // then take the fallback.
    const MimeEntry* entry = GetMimeEntryForFile(name);
    return entry != nullptr ? entry->mimeType : kDefaultMimeType;
}

// The file-type code of a name, a column separate from the file group: "clip.mp2" has type 14,
// like the videos, although its group is 2, and "setup.deb" has type 7 within group 3, where "zip"
// has 11. Neither number can be worked out from the other.
int GetFileTypeForFile(const char* name)
{
    const MimeEntry* entry = GetMimeEntryForFile(name);
    // 0 is not a sign of failure by itself. Known extensions carry it as well, "ini" and "log"
    // among them, so a caller who must know whether the extension is in the table has to ask
    // GetMimeEntryForFile and compare with null.
    return entry != nullptr ? entry->fileType : 0;
}

// The group number of a name, in the numbering of FileGroupToString and GetExtensionsForGroup:
// "report.pdf" gives 13, which FileGroupToString turns into "All Documents".
int GetFileGroupForFile(const char* name)
{
    const MimeEntry* entry = GetMimeEntryForFile(name);
    // An unknown extension or a null name lands in group 0, "All Other Files", next to the rows
    // that are listed there by choice, such as "tmp". The result is therefore a valid group number
    // for every input and can be passed straight to FileGroupToString.
    return entry != nullptr ? entry->fileGroup : 0;
}

// Lists the extensions of one group, each with a leading dot, in the order of the sorted table:
// group 10 gives ".cfg", ".ctt", ".ini". The caller owns the returned array and must delete it. A
// group number that no row has, negative ones included, gives an empty array and not null. For
// group 0 only the extensions with a row are listed, although GetFileGroupForFile also puts every
// unknown extension there.
VelmorStringArray* GetExtensionsForGroup(int group)
{
    // Held by a unique_ptr until complete, so an allocation failure half-way leaks nothing.
    std::unique_ptr<VelmorStringArray> extensions(new VelmorStringArray(50, 25));
    // A pass over the whole table, since the rows are sorted by extension and those of one group
    // lie scattered among the others. Reading the sorted copy instead of kMimeRows makes the
    // result alphabetical even if somebody adds a row out of place within its group.
    for (const MimeEntry& row : SortedTable()) {
        if (row.fileGroup == group) {
            // The left operand must be a CStr, because the language has no + that joins two plain
            // C strings. The row for names without extension has an empty text, so for group 0 the
            // list begins with a lone "."; code that uses the list as a filter has to expect that
            // element.
            extensions->Append(CStr(".") + row.extension);
        }
    }
    // Gives up ownership without deleting: from here on the caller's pointer is the only one.
    // Returning get() instead would hand out an array that the unique_ptr destroys on leaving the
    // function.
    return extensions.release();
}

// The display name of a group number, for example 5 gives "All Pictures". The result is a constant
// text for every input, so the caller neither tests it for null nor frees it.
const char* FileGroupToString(int group)
{
    // Both ends are tested because the number is used directly as an array index below. The bound
    // is exclusive: 13 is the last group that has a name, while 14 and -1 take the fallback text.
    // An unknown number is thereby kept apart from group 0, whose name "All Other Files" is a
    // regular answer.
    if (group < 0 || group >= kFileGroupCount) {
        return "Group: Unknown";
    }
    return kFileGroupNames[group];
}
