"""The reference side of the Office figures: python-docx and openpyxl doing the work the
agent server's tools do, each timed after the imports and printed in milliseconds.

  make-docx OUT MARKER SIZE   a Word package of about SIZE bytes: a long body holding MARKER
                              once, and a referenced binary part that fills the rest
  edit-docx IN OLD NEW OUT    replace OLD by NEW in the body's runs and save
  write-xlsx OUT ROWS COLS    a new workbook with one sheet of ROWS x COLS cells
  read-xlsx IN ROWS COLS      load the workbook and read the window of ROWS x COLS cells
"""
import os
import random
import sys
import time
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def cell(row, col):
    return f"条目{row}-{col}" if col % 3 == 0 else row * 10 + col + 0.5


def make_docx(out, marker, size):
    rng = random.Random(7)
    alphabet = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)] + list("abcdefghij ,.")
    paragraphs = []
    body = 0
    index = 0
    while body < size * 6 // 5:
        text = "".join(rng.choice(alphabet) for _ in range(120))
        if index == 20000:
            text = text[:40] + marker + text[40:]
        piece = f"<w:p><w:r><w:t xml:space=\"preserve\">{text}</w:t></w:r></w:p>"
        paragraphs.append(piece)
        body += len(piece.encode())
        index += 1
    document = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{"".join(paragraphs)}'
                f'<w:sectPr/></w:body></w:document>')
    types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             '<Default Extension="bin" ContentType="application/octet-stream"/>'
             '<Override PartName="/word/document.xml" ContentType="application/'
             'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{R}/officeDocument" Target="word/document.xml"/></Relationships>')
    doc_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                f'<Relationship Id="rId9" Type="{R}/image" Target="media/blob.bin"/></Relationships>')
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("_rels/.rels", rels)
        z.writestr("word/document.xml", document)
        z.writestr("word/_rels/document.xml.rels", doc_rels)
    fill = max(0, size - os.path.getsize(out) - 200)
    with zipfile.ZipFile(out, "a", zipfile.ZIP_STORED) as z:
        z.writestr("word/media/blob.bin", rng.randbytes(fill))


def edit_docx(path, old, new, out):
    import docx
    start = time.perf_counter()
    document = docx.Document(path)
    for paragraph in document.paragraphs:
        if old in paragraph.text:
            for run in paragraph.runs:
                if old in run.text:
                    run.text = run.text.replace(old, new)
    document.save(out)
    return time.perf_counter() - start


def write_xlsx(out, rows, cols):
    import openpyxl
    start = time.perf_counter()
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "数据"
    for r in range(rows):
        sheet.append([cell(r, c) for c in range(cols)])
    book.save(out)
    return time.perf_counter() - start


def read_xlsx(path, rows, cols):
    import openpyxl
    start = time.perf_counter()
    sheet = openpyxl.load_workbook(path).worksheets[0]
    lines = []
    for row in sheet.iter_rows(min_row=1, max_row=rows, max_col=cols, values_only=True):
        lines.append(" | ".join("" if v is None else str(v) for v in row))
    return time.perf_counter() - start


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "make-docx":
        make_docx(args[0], args[1], int(args[2]))
        return
    if command == "edit-docx":
        seconds = edit_docx(*args)
    elif command == "write-xlsx":
        seconds = write_xlsx(args[0], int(args[1]), int(args[2]))
    else:
        seconds = read_xlsx(args[0], int(args[1]), int(args[2]))
    print(f"{seconds * 1000:.3f}")


if __name__ == "__main__":
    main()
