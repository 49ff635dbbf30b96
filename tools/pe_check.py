#!/usr/bin/env python3
"""Checks what a Windows program's image promises to older and newer Windows.

  pe_check.py [--objdump TOOL] [--wrestool TOOL] [--missing LIST] [--manifest] EXE...

For every EXE: the subsystem and OS versions of its optional header are 5.01 (Windows XP), and its
import table (read with objdump -p) names no function of LIST (tools/xp_missing_imports.txt: what
Windows XP SP3 does not export). With --manifest also its embedded application manifest (read with
wrestool): requireAdministrator without UI access, Common Controls 6, the supported systems
Windows 7 to 11, system DPI awareness, and an assembly identity whose version is the file version
of the version resource. Prints one line per problem; exits 1 when there is any.
"""
import argparse
import fnmatch
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))

SUPPORTED_OS = {
    '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}': 'Windows 7',
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}': 'Windows 8',
    '{1f676c76-80e1-4239-95bb-83d0f6d0da78}': 'Windows 8.1',
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}': 'Windows 10 and 11',
}
ASM_V1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPAT = '{urn:schemas-microsoft-com:compatibility.v1}'
SMI_2005 = '{http://schemas.microsoft.com/SMI/2005/WindowsSettings}'
SMI_2016 = '{http://schemas.microsoft.com/SMI/2016/WindowsSettings}'


def read_missing(path):
    entries = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            dll, name = line.split()
            entries.append((dll.upper(), name))
    return entries


def objdump_headers(objdump, exe):
    out = subprocess.run([objdump, '-p', exe], check=True, capture_output=True, text=True).stdout
    header, imports, dll = {}, [], None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ('MajorOSystemVersion', 'MinorOSystemVersion',
                                            'MajorSubsystemVersion', 'MinorSubsystemVersion'):
            header[parts[0]] = int(parts[1])
        if line.startswith('\tDLL Name:'):
            dll = line.split(':', 1)[1].strip().upper()
        elif dll and line.startswith('\t') and len(parts) >= 3 and parts[0] != 'vma:':
            # "\t<vma>\t <hint>  <name>": imports by name; an import by ordinal has no name.
            try:
                int(parts[0], 16)
                int(parts[1])
            except ValueError:
                continue
            imports.append((dll, parts[2]))
        elif not line.strip():
            pass
    return header, imports


def check_image(objdump, exe, missing):
    problems = []
    header, imports = objdump_headers(objdump, exe)
    for key in ('Subsystem', 'OSystem'):
        major = header.get('Major%sVersion' % key)
        minor = header.get('Minor%sVersion' % key)
        if (major, minor) != (5, 1):
            problems.append('%s version %s.%s, expected 5.1' % ('subsystem' if key == 'Subsystem' else 'OS',
                                                                major, minor))
    if not imports:
        problems.append('no imports found (objdump output not understood)')
    for dll, name in imports:
        for mdll, mname in missing:
            if fnmatch.fnmatchcase(dll, mdll) and (mname == '*' or mname == name):
                problems.append('imports %s from %s, which Windows XP SP3 lacks' % (name, dll))
                break
    return problems, imports


def resource(wrestool, exe, rtype, name):
    r = subprocess.run([wrestool, '-x', '--raw', '--type=%s' % rtype, '--name=%s' % name, exe],
                       capture_output=True)
    return r.stdout if r.returncode == 0 else b''


def file_version(version_resource):
    # VS_FIXEDFILEINFO starts with its signature 0xFEEF04BD; the file version follows the struct version.
    at = version_resource.find(struct.pack('<I', 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from('<II', version_resource, at + 8)
    return '%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def check_manifest(wrestool, exe):
    problems = []
    data = resource(wrestool, exe, 24, 1)
    if not data:
        return ['no application manifest (resource type 24, name 1)'], None
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        return ['the manifest is not well-formed XML: %s' % e], None
    identity = root.find(ASM_V1 + 'assemblyIdentity')
    version = file_version(resource(wrestool, exe, 16, 1))
    if identity is None:
        problems.append('no assembly identity')
    else:
        if identity.get('type') != 'win32' or identity.get('processorArchitecture') != 'x86':
            problems.append('assembly identity is not a win32 x86 one')
        if not identity.get('name'):
            problems.append('assembly identity without a name')
        if version is None:
            problems.append('no version resource to compare the identity with')
        elif identity.get('version') != version:
            problems.append('assembly version %s differs from the file version %s' % (identity.get('version'), version))
    levels = root.findall('.//%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel'
                          % (ASM_V3, ASM_V3, ASM_V3, ASM_V3))
    if len(levels) != 1:
        problems.append('%d requested execution levels, expected 1' % len(levels))
    else:
        if levels[0].get('level') != 'requireAdministrator':
            problems.append('execution level %s, expected requireAdministrator' % levels[0].get('level'))
        if levels[0].get('uiAccess', 'false') != 'false':
            problems.append('UI access requested')
    cc6 = [d for d in root.findall('%sdependency/%sdependentAssembly/%sassemblyIdentity' % (ASM_V1, ASM_V1, ASM_V1))
           if d.get('name') == 'Microsoft.Windows.Common-Controls']
    if len(cc6) != 1 or cc6[0].get('version') != '6.0.0.0' or cc6[0].get('publicKeyToken') != '6595b64144ccf1df':
        problems.append('no dependency on Common Controls 6.0.0.0')
    ids = {e.get('Id', '').lower() for e in root.findall('%scompatibility/%sapplication/%ssupportedOS'
                                                         % (COMPAT, COMPAT, COMPAT))}
    for guid, name in SUPPORTED_OS.items():
        if guid not in ids:
            problems.append('%s is not among the supported systems' % name)
    for guid in sorted(ids - set(SUPPORTED_OS)):
        problems.append('unknown supported system %s' % guid)
    settings = root.find('%sapplication/%swindowsSettings' % (ASM_V3, ASM_V3))
    aware = settings.find(SMI_2005 + 'dpiAware') if settings is not None else None
    if aware is None or (aware.text or '').strip().lower() != 'true':
        problems.append('not system DPI aware (dpiAware true)')
    awareness = settings.find(SMI_2016 + 'dpiAwareness') if settings is not None else None
    if awareness is not None and (awareness.text or '').strip().lower() != 'system':
        problems.append('dpiAwareness %s, expected system' % awareness.text)
    return problems, (identity.get('name') if identity is not None else None, version)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--objdump', default='i686-w64-mingw32-objdump')
    ap.add_argument('--wrestool', default='wrestool')
    ap.add_argument('--missing', default=os.path.join(HERE, 'xp_missing_imports.txt'))
    ap.add_argument('--manifest', action='store_true')
    ap.add_argument('exe', nargs='+')
    args = ap.parse_args()
    missing = read_missing(args.missing)
    failed = False
    for exe in args.exe:
        problems, imports = check_image(args.objdump, exe, missing)
        summary = '%d imports' % len(imports)
        if args.manifest:
            more, identity = check_manifest(args.wrestool, exe)
            problems += more
            if identity:
                summary += ', manifest %s %s' % identity
        name = os.path.basename(exe)
        for p in problems:
            print('%s: %s' % (name, p))
        if problems:
            failed = True
        else:
            print('%s: ok (%s)' % (name, summary))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
